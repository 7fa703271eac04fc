// SpellRecognizer turns a stream of 20 ms PCM frames into spell results.
//
// Per frame it measures the level, asks the voice activity detector whether the
// frame is speech, opens a speech segment after two voiced frames (with up to
// 160 ms of pre-roll) and closes it after 380 ms of silence. Inside a segment
// every frame goes to the speech decoder; its untimed partial hypothesis feeds
// the raw fast path, its timed partial and final hypotheses feed the timed
// path. Both paths share one record of the occurrences already consumed, so a
// spoken spell word is reported once. After a dropout (exact zeros, see
// dropout.h) the raw path leaves what it first sees to the timed path until the
// decoder no longer hears the dropout: the fragment of a word cut by it may
// sound like a spell word, and only the timed path can weigh its confidence. A
// segment that heard words but no spell word yields one rejected result. After
// max_decoder_ms() of unbroken speech the decoder is replaced and the last
// seconds are replayed into the new one (rollover); the limit lies below the
// model's forced cut, so the decoder never closes an utterance of its own
// accord in the middle of a word. The replay is paced: each feed gives the new
// decoder a few of the frames it has yet to hear, the live one last, so no
// single feed holds up the live audio for seconds of decoding; its partial
// hypotheses, which describe the past until it has caught up, are read only
// from then on. A segment that ends, or a finish(), during the catch-up first
// gives the decoder all of the rest.
//
// Not thread-safe: one thread feeds it. Audio time (`*_ms`) counts 20 ms per
// frame since the last reset.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json_writer.h"
#include "recognition/bounded_fifo.h"
#include "recognition/dropout.h"
#include "recognition/speech_decoder.h"
#include "recognition/spell_result.h"
#include "recognition/timed_words.h"
#include "recognition/voice_activity.h"

namespace voice {

constexpr int SAMPLE_RATE = 16000;
constexpr int FRAME_SAMPLES = 320;
constexpr int FRAME_BYTES = 640;
constexpr int FRAME_MS = 20;
constexpr int SILENCE_MS = 380;
constexpr int PARTIAL_STABLE_MS = 80;
constexpr int RAW_STABLE_MS = 260;
constexpr double MIN_CONFIDENCE = 0.65;
// The most audio any decoder takes before a rollover replaces it; a model
// that cuts utterances by itself gets a lower limit (max_decoder_ms_for).
constexpr int MAX_DECODER_MS = 24000;
constexpr int REPLAY_MS = 3000;
// The most frames one feed gives the decoder, oldest first. After a rollover
// each live frame joins the replay's backlog, which so shrinks by three frames
// a feed: 3 s of replay are caught up within 1 s.
constexpr std::size_t CATCH_UP_FRAMES = 4;

// The limit in force for a model whose decoders cut an utterance after
// `forced_cut_ms` (SpeechModel::forced_cut_ms): 2 s short of the cut, so the
// rollover always comes first, and at most MAX_DECODER_MS. A model that cuts
// before 8 s cannot be kept from it: the limit stays at 6 s, twice the replay.
std::int64_t max_decoder_ms_for(std::optional<std::int64_t> forced_cut_ms);

using PcmFrame = std::array<std::uint8_t, FRAME_BYTES>;
using ResultObserver = std::function<void(const SpellResult&)>;
// Monotonic time in seconds.
using MonotonicClock = std::function<double()>;

double steady_seconds();

struct RecognizerOptions {
  ResultObserver on_result;                // called once per result; may be empty
  MonotonicClock clock = steady_seconds;   // capture stamps and queue delay
  DetectorFactory make_detector = make_webrtc_detector;
};

class SpellRecognizer {
 public:
  // `model` is shared, not owned, and must outlive the recognizer.
  explicit SpellRecognizer(SpeechModel& model, ResultObserver on_result = {});
  SpellRecognizer(SpeechModel& model, RecognizerOptions options);
  SpellRecognizer(const SpellRecognizer&) = delete;
  SpellRecognizer& operator=(const SpellRecognizer&) = delete;

  // One frame of exactly FRAME_BYTES; `captured_monotonic` is when the audio
  // callback received it (now, when absent). Throws std::invalid_argument for
  // a frame of another length and changes nothing then.
  ResultBatch feed(std::span<const std::uint8_t> pcm, std::optional<double> captured_monotonic = std::nullopt);
  // Ends the running segment as if its silence had run out.
  ResultBatch finish();
  // Drops the segment, the decoder and all audio state; reports nothing.
  void reset();

  double level() const { return level_; }
  std::int64_t audio_ms() const { return audio_ms_; }
  bool active() const { return active_; }
  // Audio given to the current decoder; never reaches max_decoder_ms().
  std::int64_t decoder_ms() const { return decoder_ms_; }
  // The rollover limit in force for this recognizer's model.
  std::int64_t max_decoder_ms() const { return max_decoder_ms_; }
  std::int64_t decoder_origin_ms() const { return decoder_origin_ms_; }
  // Audio of the segment the current decoder has yet to hear: after a rollover,
  // the part of the replay that it has not caught up on.
  std::int64_t decoder_lag_ms() const { return FRAME_MS * static_cast<std::int64_t>(unheard_.size()); }

 private:
  friend struct RecognizerProbe;  // white-box access for the unit tests

  struct AliasEvidence {
    std::string word;
    std::int64_t first_ms = 0;
    std::int64_t last_ms = 0;
  };
  // (word, start bucket, end bucket) of a timed token.
  using TokenKey = std::tuple<std::string, std::int64_t, std::int64_t>;
  // (occurrence index, spell word) of an untimed occurrence.
  using OccurrenceKey = std::pair<int, std::string>;

  // Segment handling (recognizer.cpp).
  void _start();
  void _new_decoder(std::int64_t origin_ms);
  void _clear_raw_state();
  void _note_dropout();
  // The decoder's utterance now starts at `origin_ms`: a dropout before it is
  // no longer in what the decoder hears.
  void _forget_dropout_before(std::int64_t origin_ms);
  // Gives the decoder up to `limit` of the frames it has yet to hear, oldest
  // first; once it has heard the present, reads its partial hypotheses.
  ResultBatch _catch_up(std::size_t limit);
  ResultBatch _read_partials();
  ResultBatch _finish_results();
  ResultBatch _pack(ResultBatch results);
  // The parsed answer, valid until the next read.
  const Json& _read_hypothesis(const std::string& text) const;

  // Timed path (timed_path.cpp).
  // `cut_ms`, given for the final result of a segment, is where its audio
  // ended: a spell word that the decoder closed only there is taken on the
  // evidence of the last untimed partial hypothesis (_trusted_at_cut).
  ResultBatch _consume(const Json& data, bool final = false,
                       double through_ms = std::numeric_limits<double>::infinity(),
                       std::optional<double> cut_ms = std::nullopt);
  // A spell word that ends where the audio was cut: the decoder may have
  // forced the cut onset into it. Trusted when the last untimed partial showed
  // this word at this occurrence.
  bool _trusted_at_cut(const TimedWord& w, int keyword_index, std::size_t keyword_count) const;
  // `keywords` are the spell words of a timed hypothesis, in order.
  std::set<int> _reconcile_committed(const std::vector<TimedWord>& keywords) const;
  // Consumes the result of an utterance that the decoder closed and keeps its
  // words for a rollover that may replay them.
  ResultBatch _close_utterance(const Json& data);

  // Raw fast path (raw_path.cpp).
  ResultBatch _consume_raw(const Json& data);

  // Decoder rollover (rollover.cpp).
  ResultBatch _rollover();
  // The decoder closed an utterance on the frame it heard last.
  ResultBatch _on_endpoint();
  // The consumed spell words `seed` become the committed prefix.
  void _seed_committed(const std::vector<TimedWord>& seed);

  SpeechModel& model_;
  const std::int64_t max_decoder_ms_;
  ResultObserver on_result_;
  MonotonicClock clock_;
  DetectorFactory make_detector_;

  std::unique_ptr<VoiceDetector> vad_;
  BoundedFifo<std::pair<PcmFrame, bool>> pre_{8};
  // Voiced flags as 0/1: a FIFO of bool would sit on std::vector<bool>, which hands out no references.
  BoundedFifo<std::uint8_t> votes_{3};
  BoundedFifo<PcmFrame> history_{REPLAY_MS / FRAME_MS};
  // Frames of the segment the decoder has yet to hear, oldest first: the live
  // frame, and after a rollover the replay it has not caught up on. A feed adds
  // one and takes at least one, so the replay and one live frame always fit.
  BoundedFifo<PcmFrame> unheard_{REPLAY_MS / FRAME_MS + 1};
  bool active_ = false;
  std::int64_t silence_ms_ = 0;
  std::int64_t speech_ms_ = 0;
  std::int64_t audio_ms_ = 0;
  double level_ = 0.0;
  std::unique_ptr<SpeechDecoder> full_;
  std::int64_t decoder_origin_ms_ = 0;
  std::int64_t decoder_ms_ = 0;
  // Words of the current decoder's utterances that endpoints closed, while they
  // may still lie in a rollover's replay: the rollover's final result lacks them.
  std::vector<TimedWord> closed_words_;
  // The spell words consumed before the rollover whose audio the current
  // decoder hears again and has not yet closed an utterance on.
  std::vector<TimedWord> replay_seed_;
  double committed_ms_ = -1.0;
  // The part of the cursor that spell words and confident tokens moved: a
  // final spell word past it only rewrites an ordinary word that a partial
  // hypothesis showed with low confidence, and is still new (emitted_ guards it).
  double firm_committed_ms_ = -1.0;
  std::map<TokenKey, std::int64_t> pending_;
  BoundedFifo<std::pair<double, double>> emitted_{64};
  int raw_committed_ = 0;
  std::vector<std::string> raw_committed_words_;
  // Audio time by which every committed occurrence had been heard: the end of
  // the last one where the timed path knows its token, else the audio time at
  // which the raw path committed it. A spell word that starts at or after it
  // is one the player said after them, whatever the decoder rewrote before.
  // Unknown, every spell word rewritten among the committed ones stays consumed.
  std::optional<double> raw_committed_end_ms_;
  std::map<OccurrenceKey, std::int64_t> raw_pending_;
  std::map<int, AliasEvidence> raw_alias_evidence_;
  // Spell words of the last untimed partial hypothesis of the utterance, in order.
  std::vector<std::string> raw_last_spell_words_;
  bool raw_suspended_ = false;
  DropoutDetector dropout_detector_;
  // The audio times of the first and the last frame of the segment that showed
  // a dropout while the current decoder's utterance may hold one: the raw path,
  // which has no confidence to weigh a fragment by, takes no occurrence that
  // it first saw since then.
  struct Dropout {
    std::int64_t first_ms = 0;
    std::int64_t last_ms = 0;
  };
  std::optional<Dropout> dropout_;
  bool segment_had_command_ = false;
  std::optional<double> last_capture_;

  // The two answers read last and their parses: libvosk repeats most answers
  // word for word from one frame to the next, and parsing is the largest part of
  // a frame's own work. Parsing depends on the text alone, so no reset clears them.
  struct ParsedAnswer {
    std::string text;
    Json json;
  };
  mutable std::array<ParsedAnswer, 2> parsed_;
  mutable std::size_t parsed_last_ = 0;
};

}  // namespace voice
