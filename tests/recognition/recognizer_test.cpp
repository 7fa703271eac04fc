/*
 * Drives SpellRecognizer one 20 ms frame at a time against a scripted decoder, a scripted speech
 * detector and a fake clock, and checks when segments start and end, what reaches the decoder and
 * what is reported. Test frames are mostly numbered, so the frames a decoder logged or the history
 * kept can be matched to the order of feeding. A script has to be queued before the voiced frames
 * that start its segment, because the decoder made at that moment follows it. State that the
 * public interface does not show is read, and sometimes planted, through RecognizerProbe. The last
 * tests use the real WebRTC detector and the real model loader instead.
 */
#include "recognition/recognizer.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recognition/recognizer_probe.h"
#include "recognition/scripted_decoder.h"
#include "recognition/voice_activity.h"
#include "recognition/vosk_decoder.h"

namespace voice {
namespace {

using testing::DecoderScript;
using testing::DecoderStep;
using testing::DetectorScript;
using testing::FakeClock;
using testing::ScriptedModel;
using P = RecognizerProbe;

// A final hypothesis as libvosk writes it, one token per word.
std::string final_json(const std::vector<std::string>& words) {
  Json tokens = Json::array();
  std::string text;
  // Each word lasts 0.2 s with 0.1 s between words: the first is at 0.1..0.3, the second at
  // 0.4..0.6.
  double t = 0.1;
  for (const auto& word : words) {
    tokens.push_back({{"conf", 1.0}, {"end", t + 0.2}, {"start", t}, {"word", word}});
    t += 0.3;
    text += (text.empty() ? "" : " ") + word;
  }
  Json hypothesis;
  // With no words the "result" key is left out and only an empty "text" remains.
  if (!words.empty()) hypothesis["result"] = tokens;
  hypothesis["text"] = text;
  return hypothesis.dump(2);
}

// Lengths in these tests count characters, while a Cyrillic letter takes two bytes in UTF-8. The
// input must be well formed, as continuation bytes are not checked.
std::u32string code_points(const std::string& utf8) {
  std::u32string out;
  for (std::size_t i = 0; i < utf8.size();) {
    auto lead = static_cast<unsigned char>(utf8[i]);
    int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask keeps the payload bits of the lead byte. For "п" (D0 BF) the length is 2, 0xD0 &
    // 0x1F gives 0x10, and the next byte makes it (0x10 << 6) | 0x3F = 0x43F.
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (int k = 1; k < length; ++k) value = (value << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    out.push_back(value);
    i += length;
  }
  return out;
}

// Holds one recognizer with its scripted surroundings. The results it passes to its callback
// gather in `observed`, to be compared with those returned.
class RecognizerTest : public ::testing::Test {
 protected:
  // Feeds one numbered frame that the detector calls voiced ('v') or not ('u').
  ResultBatch feed(bool voiced) {
    // Set before the call, since the detector is asked while the frame is being fed.
    detector->voiced = voiced;
    return recognizer.feed(testing::numbered_frame(fed++));
  }
  ResultBatch feed_pattern(const std::string& pattern) {
    // Only the last frame's results are returned; those of earlier frames are dropped.
    ResultBatch last;
    for (char flag : pattern) last = feed(flag == 'v');
    return last;
  }
  // Starts a segment with two voiced frames whose decoder follows `script`.
  void start_segment(DecoderScript script = {}) {
    // The two voiced frames become steps 0 and 1 of the script when nothing was fed before them,
    // so the first frame fed afterwards is step 2.
    model.scripts.push_back(std::move(script));
    feed_pattern("vv");
    ASSERT_TRUE(recognizer.active());
  }

  ScriptedModel model;
  std::shared_ptr<DetectorScript> detector = std::make_shared<DetectorScript>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::vector<SpellResult> observed;
  // Declared after the model, detector, clock and `observed`, because its initializer uses them
  // and its callback writes to `observed`; it is also destroyed before them.
  SpellRecognizer recognizer{
      model, testing::scripted_options(detector, clock, [this](const SpellResult& r) { observed.push_back(r); })};
  int fed = 0;
};

TEST_F(RecognizerTest, SegmentStartsAfterTwoVoicedFramesWithItsPreRoll) {
  struct Case {
    std::string name;
    std::string pattern;
    int start_frame;  // index of the frame that starts the segment, -1 for none
    // For the long idle case 102 frames end at 2040 ms and the pre-roll holds 8 × 20 = 160 ms, so
    // the decoder's time zero is at 1880.
    std::int64_t origin_ms;
    std::int64_t decoder_ms;
    std::int64_t speech_ms;
  };
  const std::vector<Case> cases = {
      {"two voiced", "vv", 1, 0, 40, 40},
      {"voiced unvoiced voiced", "vuv", 2, 0, 60, 40},
      {"long idle keeps 8 frames", std::string(100, 'u') + "vv", 101, 2040 - 160, 160, 40},
      {"voiced unvoiced unvoiced repeating", [] {
         // Any three frames in a row hold just one voiced frame here, so the votes never suffice,
         // however long this goes on. In "vuv" two voiced frames fall within three.
         std::string s;
         for (int i = 0; i < 40; ++i) s += "vuu";
         return s;
       }(),
       -1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recognizer.reset();
    model.decoders.clear();
    // Restarting the numbering makes a frame's number equal to its index in the pattern.
    fed = 0;
    for (int i = 0; i < static_cast<int>(c.pattern.size()); ++i) {
      EXPECT_TRUE(feed(c.pattern[i] == 'v').empty());
      EXPECT_EQ(recognizer.active(), c.start_frame >= 0 && i >= c.start_frame) << "frame " << i;
      if (i == c.start_frame) break;
    }
    if (c.start_frame < 0) {
      EXPECT_TRUE(model.decoders.empty());
      continue;
    }
    EXPECT_EQ(recognizer.decoder_origin_ms(), c.origin_ms);
    EXPECT_EQ(recognizer.decoder_ms(), c.decoder_ms);
    EXPECT_EQ(P::speech_ms(recognizer), c.speech_ms);
    // The pre-roll is handed over to the decoder, not kept for the next segment.
    EXPECT_TRUE(P::pre(recognizer).empty());
    // The pre-roll reached the decoder oldest first, ending with the starting frame; nothing was read.
    ASSERT_EQ(model.decoders.size(), 1U);
    const auto& log = model.last();
    ASSERT_EQ(static_cast<std::int64_t>(log.frames.size()) * FRAME_MS, c.decoder_ms);
    for (std::size_t k = 0; k < log.frames.size(); ++k) {
      // Starting at frame 101 with 8 frames, the expected numbers run from 94 to 101.
      EXPECT_EQ(testing::frame_number(log.frames[k]), c.start_frame + 1 - static_cast<int>(log.frames.size()) +
                                                          static_cast<int>(k));
    }
    EXPECT_EQ(log.untimed_reads + log.timed_reads + log.result_reads + log.final_reads, 0);
  }
}

TEST_F(RecognizerTest, NineteenthUnvoicedFrameEndsTheSegment) {
  start_segment({.steps = {}, .final_result = final_json({"привет", "мир"})});
  // Eighteen unvoiced frames make 360 ms of silence and the segment still stands; the nineteenth
  // brings 380 ms and closes it.
  for (int i = 0; i < 18; ++i) {
    EXPECT_TRUE(feed(false).empty());
    ASSERT_TRUE(recognizer.active());
  }
  EXPECT_EQ(P::silence_ms(recognizer), 360);
  ResultBatch results = feed(false);
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].kind, ResultKind::rejected);
  EXPECT_EQ(results[0].text, "привет мир");
  EXPECT_FALSE(recognizer.active());
  EXPECT_EQ(model.last().final_reads, 1);
  EXPECT_FALSE(model.last().alive);
  // The audio clock goes back to zero with the end of the segment, so the next frame ends at 20
  // ms.
  EXPECT_EQ(recognizer.audio_ms(), 0);

  feed(false);
  EXPECT_EQ(recognizer.audio_ms(), 20);
}

TEST_F(RecognizerTest, ActiveFrameReadsUntimedThenTimedPartialAndEndpointReadsTheResult) {
  DecoderScript script;
  script.steps.resize(4);
  script.steps[3].endpoint = true;  // the decoder's 4th frame: the second after the pre-roll
  start_segment(script);
  feed(true);
  EXPECT_EQ(model.last().untimed_reads, 1);
  EXPECT_EQ(model.last().timed_reads, 1);

  // Plants a committed word and a suspended raw path, so that the checks below show the endpoint
  // clearing both.
  P::commit_untimed(recognizer, {"огонь"}, 60.0);
  P::raw_suspended(recognizer) = true;
  feed(true);
  // On the endpoint frame the result is read in place of the partials, whose counts stay at one.
  EXPECT_EQ(model.last().result_reads, 1);
  EXPECT_EQ(model.last().untimed_reads, 1);
  EXPECT_EQ(model.last().timed_reads, 1);
  EXPECT_TRUE(P::committed_words(recognizer).empty());
  EXPECT_FALSE(P::raw_suspended(recognizer));
  // The decoder goes on after an endpoint.
  EXPECT_TRUE(model.last().alive);
  // Four frames of 20 ms: an endpoint begins a new utterance but does not restart the decoder's
  // time.
  EXPECT_EQ(recognizer.decoder_ms(), 80);
  EXPECT_EQ(recognizer.decoder_origin_ms() + recognizer.decoder_ms(), recognizer.audio_ms());
}

TEST_F(RecognizerTest, SegmentEndYieldsOneRejectedResultWhenTextWasHeardAndNoSpellWordAccepted) {
  std::vector<std::string> long_words;
  const std::vector<std::string> letters = {"а", "б", "в", "г", "д", "е", "ж", "з", "и", "к"};
  // Each of the 99 words has five letters and a following space, 594 characters, and the six of
  // the last word make 600. Keeping 500 starts the text at index 100, the last letter of the
  // seventeenth word.
  for (int i = 0; i < 99; ++i) long_words.push_back("слов" + letters[i % 10]);
  long_words.push_back("конецъ");
  struct Case {
    std::string name;
    std::string final_result;
    bool had_command;
    std::string earlier_endpoint_result;  // empty: no endpoint before the end
    std::u32string expected_text;         // empty: no rejected result
  };
  const std::string long_text = [&] {
    std::string text;
    for (const auto& w : long_words) text += (text.empty() ? "" : " ") + w;
    return text;
  }();
  ASSERT_EQ(code_points(long_text).size(), 600U);
  // The first case is heard with a capital letter and expected without it, as the reported text is
  // in lower case. In the last case the words belong to an utterance already closed by an
  // endpoint, so the empty final result leaves nothing to reject.
  const std::vector<Case> cases = {
      {"text heard", final_json({"Привет", "мир"}), false, "", U"привет мир"},
      {"nothing heard", testing::EMPTY_HYPOTHESIS, false, "", U""},
      {"a spell word was accepted", final_json({"привет"}), true, "", U""},
      {"600 characters keep the last 500", final_json(long_words), false, "",
       code_points(long_text).substr(100)},
      {"only the last utterance counts", testing::EMPTY_HYPOTHESIS, false, final_json({"раньше"}), U""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    observed.clear();
    DecoderScript script{.steps = std::vector<DecoderStep>(4), .final_result = c.final_result};
    // Step 2 is the frame fed right after the start, so the endpoint comes before finish().
    if (!c.earlier_endpoint_result.empty()) script.steps[2] = {.endpoint = true, .result = c.earlier_endpoint_result};
    start_segment(script);
    feed(true);
    // Makes the utterance look as if a spell word had been taken, which suppresses the rejected
    // result even though text was heard.
    if (c.had_command) P::commit_untimed(recognizer, {"огонь"}, 60.0);
    ResultBatch results = recognizer.finish();
    EXPECT_FALSE(recognizer.active());
    if (c.expected_text.empty()) {
      EXPECT_TRUE(results.empty());
    } else {
      ASSERT_EQ(results.size(), 1U);
      const SpellResult& rejected = results[0];
      EXPECT_EQ(rejected.kind, ResultKind::rejected);
      EXPECT_FALSE(rejected.accepted);
      EXPECT_EQ(rejected.word, "");
      EXPECT_EQ(code_points(rejected.text), c.expected_text);
      EXPECT_EQ(rejected.confidence, 0.0);
      EXPECT_EQ(rejected.reason, "Слова заклинаний не распознаны");
    }
    // The callback sees the same results as the caller, in the same order. In the endpoint case
    // this also shows that the endpoint itself reported nothing.
    ASSERT_EQ(observed.size(), results.size());
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(observed[i].text, results[i].text);
  }
}

TEST_F(RecognizerTest, FinishWhileIdleChangesNothing) {
  feed_pattern("vuu");
  // finish() while idle must not act like reset(), which makes a new detector and empties the
  // buffers.
  const int detectors = detector->made;
  EXPECT_TRUE(recognizer.finish().empty());
  EXPECT_EQ(recognizer.audio_ms(), 60);
  EXPECT_EQ(P::pre(recognizer).size(), 3U);
  EXPECT_EQ(P::votes(recognizer).size(), 3U);
  EXPECT_EQ(P::history(recognizer).size(), 3U);
  EXPECT_EQ(detector->made, detectors);
  EXPECT_TRUE(observed.empty());
}

TEST_F(RecognizerTest, FinishWhileActiveEndsTheSegment) {
  start_segment({.steps = {}, .final_result = final_json({"что"})});
  feed(true);
  // Ends the segment at once, without waiting for the silence that would otherwise close it.
  ResultBatch results = recognizer.finish();
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].text, "что");
  EXPECT_EQ(observed.size(), 1U);
  EXPECT_FALSE(recognizer.active());
  EXPECT_EQ(recognizer.audio_ms(), 0);
  EXPECT_TRUE(P::history(recognizer).empty());
  EXPECT_EQ(model.last().final_reads, 1);
  EXPECT_FALSE(model.last().alive);
  // A second finish has nothing to end.
  EXPECT_TRUE(recognizer.finish().empty());
}

TEST_F(RecognizerTest, FrameOfWrongLengthIsRejectedAndChangesNothing) {
  start_segment();
  feed(true);
  // Moves the clock on, so a capture time stamped before the length check would differ from the
  // saved one.
  clock->now += 5;
  // A frame is 320 samples of two bytes, 640 bytes. Even 1280 bytes, exactly two frames, are
  // refused and not split.
  for (std::size_t size : {639U, 641U, 0U, 1280U}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> bad(size, 0x7F);
    const auto audio_ms = recognizer.audio_ms();
    const auto decoder_ms = recognizer.decoder_ms();
    const double level = recognizer.level();
    const auto history_size = P::history(recognizer).size();
    const auto newest = P::history(recognizer)[history_size - 1];
    const auto capture = P::last_capture(recognizer);
    const int calls = detector->calls;
    const auto frames = model.last().frames.size();
    try {
      recognizer.feed(bad);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "Audio must be exactly 20 ms of mono PCM int16/16000 Hz");
    }
    EXPECT_EQ(recognizer.audio_ms(), audio_ms);
    EXPECT_EQ(recognizer.decoder_ms(), decoder_ms);
    EXPECT_EQ(recognizer.level(), level);
    EXPECT_EQ(P::history(recognizer).size(), history_size);
    EXPECT_EQ(P::history(recognizer)[history_size - 1], newest);
    EXPECT_EQ(P::last_capture(recognizer), capture);
    EXPECT_EQ(detector->calls, calls);
    EXPECT_EQ(model.last().frames.size(), frames);
  }
}

TEST_F(RecognizerTest, LevelGateDecidesWhetherTheDetectorIsAsked) {
  struct Case {
    std::int16_t amplitude;  // samples alternate +amplitude, -amplitude
    bool detector_called;
    double level;
  };
  // The level is the rms times 6, capped at 1. The gate lies between 98 / 32768 ≈ 0.00299 and 99 /
  // 32768 ≈ 0.00302. The cap takes effect between 5461, which gives 0.9999, and 5462, which would
  // give 1.0001.
  const std::vector<Case> cases = {
      {0, false, 0.0},
      {98, false, 98.0 / 32768.0 * 6.0},
      {99, true, 99.0 / 32768.0 * 6.0},
      {3277, true, 3277.0 / 32768.0 * 6.0},  // rms just above 0.1: level about 0.6
      {5461, true, 5461.0 / 32768.0 * 6.0},  // just below 1/6
      {5462, true, 1.0},                     // just above 1/6
      {32767, true, 1.0},
  };
  // The detector would call every frame voiced, so a frame can count as unvoiced here only because
  // the gate kept it from being asked.
  detector->voiced = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amplitude);
    recognizer.reset();
    PcmFrame frame = testing::constant_frame(c.amplitude);
    PcmFrame negative = testing::constant_frame(static_cast<std::int16_t>(-c.amplitude));
    // Alternating signs make the rms equal to the amplitude. Each sample is two bytes, so both
    // bytes of every odd sample are replaced.
    for (int i = 1; i < FRAME_SAMPLES; i += 2) {
      frame[2 * i] = negative[2 * i];
      frame[2 * i + 1] = negative[2 * i + 1];
    }
    const int calls = detector->calls;
    recognizer.feed(frame);
    EXPECT_EQ(detector->calls - calls, c.detector_called ? 1 : 0);
    EXPECT_NEAR(recognizer.level(), c.level, 1e-6);
    EXPECT_LE(recognizer.level(), 1.0);
    // Unvoiced frames cast a false vote: a second one never starts a segment.
    recognizer.feed(frame);
    EXPECT_EQ(recognizer.active(), c.detector_called);
  }
}

TEST_F(RecognizerTest, LevelAndGateHoldWhileActive) {
  start_segment();
  const int calls = detector->calls;
  // Below the gate the frame counts as 20 ms of silence although the detector is still set to
  // voiced, and the speech total stays at the 40 ms of the start.
  recognizer.feed(testing::constant_frame(98));
  EXPECT_EQ(detector->calls, calls);
  EXPECT_EQ(P::silence_ms(recognizer), 20);
  EXPECT_EQ(P::speech_ms(recognizer), 40);
  recognizer.feed(testing::constant_frame(99));
  EXPECT_EQ(detector->calls, calls + 1);
  // A single voiced frame wipes out the silence gathered so far.
  EXPECT_EQ(P::silence_ms(recognizer), 0);
  EXPECT_EQ(P::speech_ms(recognizer), 60);
}

TEST_F(RecognizerTest, HistoryKeepsTheLatest150FramesIdleOrActive) {
  feed_pattern(std::string(100, 'u'));
  start_segment();
  feed_pattern(std::string(60, 'v'));
  const auto& history = P::history(recognizer);
  ASSERT_EQ(history.size(), 150U);
  // 162 frames were fed, so numbers 12 to 161 remain.
  for (int i = 0; i < 150; ++i) EXPECT_EQ(testing::frame_number(history[i]), fed - 150 + i);
  // The decoder started at 1880 and has heard 160 + 60 × 20 = 1360 ms, together the 3240 ms of
  // audio. Token times can be placed on the audio clock only while this sum holds.
  EXPECT_EQ(recognizer.decoder_origin_ms() + recognizer.decoder_ms(), recognizer.audio_ms());
}

TEST_F(RecognizerTest, CaptureTimeIsTheGivenOneOrNow) {
  clock->now = 42.5;
  recognizer.feed(testing::numbered_frame(0));
  EXPECT_EQ(P::last_capture(recognizer), 42.5);
  // A given capture time is taken as it is, even when it lies before the clock's present.
  recognizer.feed(testing::numbered_frame(1), 40.25);
  EXPECT_EQ(P::last_capture(recognizer), 40.25);
}

TEST_F(RecognizerTest, ResetDuringASegmentReportsNothingAndForgetsTheDecoder) {
  start_segment({.steps = {}, .final_result = final_json({"потеряно"})});
  feed_pattern("vvv");
  const int detectors = detector->made;
  recognizer.reset();
  EXPECT_FALSE(recognizer.active());
  EXPECT_EQ(recognizer.audio_ms(), 0);
  EXPECT_EQ(recognizer.level(), 0.0);
  EXPECT_TRUE(P::history(recognizer).empty());
  EXPECT_EQ(P::speech_ms(recognizer), 0);
  EXPECT_TRUE(P::record(recognizer).committed().empty());
  EXPECT_FALSE(P::reported_any(recognizer));
  EXPECT_FALSE(P::last_capture(recognizer).has_value());
  EXPECT_EQ(detector->made, detectors + 1);
  EXPECT_FALSE(model.last().alive);
  // The decoder is dropped without its final result being read, so the pending words are lost,
  // unlike with finish().
  EXPECT_EQ(model.last().final_reads, 0);
  EXPECT_TRUE(observed.empty());
  EXPECT_TRUE(recognizer.finish().empty());
}

TEST_F(RecognizerTest, UnreadableHypothesisReachesTheCaller) {
  DecoderScript script;
  script.steps.resize(3);
  // Steps 0 and 1 are the pre-roll, which is not read; the broken text is first met on the next
  // frame, whose feed() lets the parse error through.
  script.steps[2].untimed = "{\"partial\" : ";
  start_segment(script);
  EXPECT_THROW(feed(true), Json::parse_error);
}

TEST(WebRtcDetector, SilenceIsNotSpeechAndAToneIs) {
  auto detector = make_webrtc_detector();
  std::vector<std::int16_t> frame(FRAME_SAMPLES, 0);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(detector->is_speech(frame));

  bool heard = false;
  for (int n = 0; n < 10; ++n) {
    for (int i = 0; i < FRAME_SAMPLES; ++i) {
      // The phase runs on across frames through n * FRAME_SAMPLES, so the tone has no jump at
      // frame borders.
      frame[i] = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 863.0 * (n * FRAME_SAMPLES + i) / SAMPLE_RATE));
    }
    // The detector is asked first, so that every frame reaches it even after speech was heard; the
    // other order would skip the call.
    heard = detector->is_speech(frame) || heard;
  }
  EXPECT_TRUE(heard);
}

TEST(WebRtcDetector, FrameOfAnInvalidLengthIsAnError) {
  auto detector = make_webrtc_detector();
  // The WebRTC detector takes frames of 10, 20 or 30 ms, which at 16 kHz are 160, 320 or 480
  // samples; 100 is none of these.
  std::vector<std::int16_t> frame(100, 0);
  EXPECT_THROW(detector->is_speech(frame), std::runtime_error);
}

TEST(VoskModel, MissingModelIsAClearError) {
  silence_decoder_log();
  const std::string path = "/nonexistent/vosk-model";
  // Caught by hand because the message is checked as well as the type: it has to name the path
  // that failed.
  try {
    VoskModel::load(path);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to load model from " + path);
  }
}

}  // namespace
}  // namespace voice
