// SpellRecognizer turns a stream of 20 ms PCM frames into spell results.
//
// Per frame it measures the level, asks the voice activity detector whether the
// frame is speech, opens a speech segment after two voiced frames (with up to
// 160 ms of pre-roll) and closes it after 380 ms of silence. Inside a segment
// every frame goes to the speech decoder (DecoderLane); its untimed partial
// hypothesis feeds the raw fast path (RawPath), its timed partial and final
// hypotheses feed the timed path (TimedPath). Both consult one record of the
// spoken occurrences dealt with (SpokenRecord), so a spoken spell word is
// reported once. A segment that heard words but no spell word yields one
// rejected result.
//
// Long speech: the decoder is replaced before the model's forced cut, at the
// first pause in the seconds before the limit, where every word said so far
// has ended and the new decoder starts afresh; in speech without such a pause,
// at the limit, where the new decoder hears again what the old one had not
// finished (see rollover.cpp). A final result read where the audio stopped
// inside a word is taken only as far as forced_end.h allows. A dropout (exact
// zeros torn into a word, dropout.h) makes the raw path leave an occurrence
// first seen near it to the timed path, which can weigh its confidence and
// where it lies.
//
// Not thread-safe: one thread feeds it. Audio time (`*_ms`) counts 20 ms per
// frame since the last reset.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/json_writer.h"
#include "recognition/bounded_fifo.h"
#include "recognition/decoder_lane.h"
#include "recognition/dropout.h"
#include "recognition/raw_path.h"
#include "recognition/recognizer_constants.h"
#include "recognition/speech_decoder.h"
#include "recognition/spell_result.h"
#include "recognition/spoken_record.h"
#include "recognition/timed_path.h"
#include "recognition/voice_activity.h"

namespace voice {

// The limit in force for a model whose decoders cut an utterance after
// `forced_cut_ms` (SpeechModel::forced_cut_ms): 2 s short of the cut, so the
// rollover always comes first, and at most MAX_DECODER_MS. A model that cuts
// before 8 s cannot be kept from it: the limit stays at 6 s, twice the replay.
std::int64_t max_decoder_ms_for(std::optional<std::int64_t> forced_cut_ms);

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
  bool active() const { return lane_.running(); }
  // Audio given to the current decoder; never reaches max_decoder_ms().
  std::int64_t decoder_ms() const { return lane_.heard_ms(); }
  // The rollover limit in force for this recognizer's model.
  std::int64_t max_decoder_ms() const { return max_decoder_ms_; }
  std::int64_t decoder_origin_ms() const { return lane_.origin_ms(); }
  // Audio of the segment the current decoder has yet to hear: after a rollover,
  // the part of the replay that it has not caught up on.
  std::int64_t decoder_lag_ms() const { return lane_.lag_ms(); }

 private:
  friend struct RecognizerProbe;  // white-box access for the unit tests

  // Segment handling (recognizer.cpp).
  void _start();
  // A new decoder at `origin_ms`, whose first utterance hears again the
  // recorded spell words after it.
  void _new_decoder(std::int64_t origin_ms);
  // Gives the decoder up to `limit` of the frames it has yet to hear, oldest
  // first; once it has heard the present, reads its partial hypotheses.
  ResultBatch _catch_up(std::size_t limit);
  ResultBatch _read_partials();
  // The decoder closed an utterance on the frame it heard last.
  ResultBatch _on_endpoint();
  ResultBatch _finish_results();
  // Whether the audio so far ended in a pause: the segment's silence ran out,
  // or its last 10 ms are below the level of any voice.
  bool _ended_in_quiet() const;
  ResultBatch _pack(ResultBatch results);

  // The two paths, on the recognizer's current frame.
  ResultBatch _consume(const Json& data, bool final, const FinalLimits& limits = {});
  ResultBatch _consume_raw(const Json& data);

  // Decoder rollover (rollover.cpp).
  // The decoder has taken enough audio; `at_pause` when the audio is in a pause.
  ResultBatch _rollover(bool at_pause);
  // Reads the decoder's final result where its audio stopped inside speech, and
  // into `limits` how far it heard words in full, after comparing it with the
  // partial hypothesis read just before it. Valid until the next read.
  const Json& _read_forced_final(bool finish_last, FinalLimits& limits);

  const std::int64_t max_decoder_ms_;
  ResultObserver on_result_;
  MonotonicClock clock_;
  DetectorFactory make_detector_;

  std::unique_ptr<VoiceDetector> vad_;
  BoundedFifo<std::pair<PcmFrame, bool>> pre_{8};
  // Voiced flags as 0/1: a FIFO of bool would sit on std::vector<bool>, which hands out no references.
  BoundedFifo<std::uint8_t> votes_{3};
  BoundedFifo<PcmFrame> history_{REPLAY_MS / FRAME_MS};
  std::int64_t silence_ms_ = 0;
  std::int64_t speech_ms_ = 0;
  std::int64_t audio_ms_ = 0;
  double level_ = 0.0;
  std::optional<double> last_capture_;

  DecoderLane lane_;
  SpokenRecord record_;
  TimedPath timed_;
  RawPath raw_;
  DropoutWatch dropouts_;
};

}  // namespace voice
