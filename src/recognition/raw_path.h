// The raw fast path: a spell word from the untimed partial hypothesis once it
// has kept its place among the hypothesis's spell words long enough. It has no
// times and no confidences, so an occurrence is known by its index among the
// spell words, the same index by which the spoken record's committed prefix
// knows the occurrences either path took; one the timed path took while unsure
// of it, or one the decoder has since taken back, binds the hypothesis only
// where it holds that word. While the prefix does not begin the hypothesis (the
// decoder rewrote what was taken), only the words heard after the last
// committed one are new: those after all the committed words, and those past
// the last one still there that the hypothesis reached only after the prefix
// last grew. An occurrence it first sees near a dropout may be a fragment of
// the torn word; it leaves that one to the timed path, which can weigh its
// confidence.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/json_writer.h"
#include "recognition/spell_result.h"
#include "recognition/spoken_record.h"

namespace voice {

class DropoutWatch;

struct RawCall {
  std::int64_t audio_ms = 0;
  std::int64_t speech_ms = 0;
};

class RawPath {
 public:
  // `data` is an untimed partial hypothesis. Returns the raw results in
  // occurrence order.
  ResultBatch consume(const Json& data, const RawCall& call, SpokenRecord& record, const DropoutWatch& dropouts);
  // The path saw occurrence `index` as `word` under an alias spelling, long
  // enough and recently enough before `audio_ms`, to lower the final floor.
  bool alias_evidence(int index, const std::string& word, std::int64_t audio_ms) const;
  // The words of the untimed hypothesis read last: the decoder's quicker
  // reading of the state that the timed path reads next.
  const std::vector<std::string>& heard_words() const { return heard_words_; }
  // The decoder's next utterance, from audio time `start_ms`: nothing of this
  // one carries over.
  void clear(std::int64_t start_ms);
  // A new segment.
  void reset();

 private:
  friend struct RecognizerProbe;

  struct AliasEvidence {
    std::string word;
    std::int64_t first_ms = 0;
    std::int64_t last_ms = 0;
  };
  // (occurrence index, spell word).
  using OccurrenceKey = std::pair<int, std::string>;
  // An occurrence first showed in the hypothesis read at `since`; its audio
  // may lie anywhere the decoder heard after the read before, `seen_from`.
  struct Sighting {
    std::int64_t since = 0;
    std::int64_t seen_from = 0;
    bool operator==(const Sighting&) const = default;
  };

  std::map<OccurrenceKey, Sighting> pending_;
  // The audio time of the previous read, or where the utterance began.
  std::int64_t last_read_ms_ = 0;
  // Words of the utterance's hypothesis at places below this may be fragments
  // of a torn word: the decoder showed that many once the latest tear's
  // fragments were over (counted when it had), however it rewrites them.
  std::size_t fragment_words_ = 0;
  std::int64_t fragments_counted_ms_ = -1;
  std::map<int, AliasEvidence> alias_evidence_;
  // The decoder's words disagreed with the committed prefix at the last read:
  // the clocks restarted when that began, and its places are no alias evidence.
  bool suspended_ = false;
  // How many words the hypothesis held when the committed prefix last grew.
  struct PrefixHorizon {
    std::size_t committed = 0;
    std::size_t words = 0;
  };
  PrefixHorizon horizon_;
  std::vector<std::string> heard_words_;
};

}  // namespace voice
