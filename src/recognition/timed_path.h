// The timed path: spell words from decoder hypotheses that carry word times
// and confidences. A partial token is reported once its (word, start, end)
// key has held for PARTIAL_STABLE_MS of audio, its confidence suffices and the
// untimed reading of the same decoder state (the raw path's) does not hear
// other words in its place; a final hypothesis is read without waiting and
// with the same or lower floors, and decides every token it reads, reported
// or not. Which occurrences were dealt with already it asks the spoken record,
// by place on the audio axis and, for those the raw path took without times,
// by their order among the committed prefix.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json_writer.h"
#include "recognition/spell_result.h"
#include "recognition/spoken_record.h"
#include "recognition/timed_words.h"

namespace voice {

class DropoutWatch;
class RawPath;

// What one call reads of the recognizer.
struct TimedCall {
  std::int64_t audio_ms = 0;
  std::int64_t speech_ms = 0;
  std::int64_t decoder_origin_ms = 0;
  std::optional<double> last_capture;             // monotonic seconds of the frame being fed
  const std::function<double()>* clock = nullptr;  // monotonic seconds, read for each report's queue delay
};

// Where a final hypothesis may not be taken at its word.
struct FinalLimits {
  // Tokens ending after it are passed over: a rollover leaves them to the next
  // decoder, a forced end to nobody.
  double through_ms = std::numeric_limits<double>::infinity();
  // Tokens ending after it were finished only because the audio stopped: an
  // alias ending there may be the decoder's own guess, so no lower floor.
  double plain_floor_after_ms = std::numeric_limits<double>::infinity();
};

// What a spell word of a hypothesis is to the committed prefix.
enum class KeywordRole {
  committed,  // one of its occurrences, heard in its place
  rewritten,  // what the decoder now hears on committed audio: dealt with
  among,      // a new word among the committed ones
  after,      // a new word after all of them
};

struct KeywordPlace {
  KeywordRole role = KeywordRole::after;
  std::size_t index = 0;  // with `committed`: the occurrence's place in the prefix
  bool operator==(const KeywordPlace&) const = default;
};

class TimedPath {
 public:
  // `data` is a decoder hypothesis, normalized or not. Returns the timed
  // results in token order.
  ResultBatch consume(const Json& data, bool final, const TimedCall& call, SpokenRecord& record, const RawPath& raw,
                      const DropoutWatch& dropouts, const FinalLimits& limits = {});
  // What each of `keywords` (the spell words of a timed hypothesis, in order)
  // is to the record's committed prefix. A final hypothesis is read whole at
  // once, so a word it puts among the committed ones apart from all their
  // places is a new one there.
  static std::vector<KeywordPlace> reconcile_committed(const SpokenRecord& record,
                                                       const std::vector<TimedWord>& keywords, bool final = false);
  // A new decoder: its tokens have no history.
  void clear() { pending_.clear(); }

  // (word, start bucket, end bucket) of a token.
  using TokenKey = std::tuple<std::string, std::int64_t, std::int64_t>;

 private:
  friend struct RecognizerProbe;

  // When each token of the last partial hypothesis was first seen.
  std::map<TokenKey, std::int64_t> pending_;
};

}  // namespace voice
