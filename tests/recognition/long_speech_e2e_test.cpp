// Minutes of unbroken speech on the real libvosk with the synthetic model at
// its default endpoint settings: libvosk would cut an utterance after 20 s in
// mid-word, so every decoder is replaced before that, again and again, with
// spell words in its last seconds. Every spoken spell word is reported exactly
// once, in order, and no other spell word ever.
#include <algorithm>
#include <chrono>
#include <iostream>

#include <gtest/gtest.h>

#include "recognition/spell_tally.h"
#include "recognition/synthetic_decode.h"

namespace voice {
namespace {

// libvosk's decoders, counting those made and the utterances they closed.
class CountingModel final : public SpeechModel {
 public:
  explicit CountingModel(SpeechModel& model) : model_(model) {}
  int decoders = 0;
  int endpoints = 0;

  std::unique_ptr<SpeechDecoder> make_decoder() override {
    ++decoders;
    return std::make_unique<Counted>(model_.make_decoder(), endpoints);
  }
  std::optional<std::int64_t> forced_cut_ms() const override { return model_.forced_cut_ms(); }

 private:
  class Counted final : public SpeechDecoder {
   public:
    Counted(std::unique_ptr<SpeechDecoder> inner, int& endpoints) : inner_(std::move(inner)), endpoints_(endpoints) {}
    bool accept_waveform(std::span<const std::uint8_t> pcm) override {
      const bool endpoint = inner_->accept_waveform(pcm);
      endpoints_ += endpoint ? 1 : 0;
      return endpoint;
    }
    std::string result() override { return inner_->result(); }
    std::string partial_result() override { return inner_->partial_result(); }
    std::string final_result() override { return inner_->final_result(); }
    void set_partial_words(bool on) override { inner_->set_partial_words(on); }

   private:
    std::unique_ptr<SpeechDecoder> inner_;
    int& endpoints_;
  };
  SpeechModel& model_;
};

// About 20 s a round: the eight spell words in canonical and alias forms,
// fireballs whole and in halves, ordinary words between; 300 ms between words.
const char* ROUND =
    "огонь дом вада кот воздуха электро мама фаер+бол окно волна ураган стол молния огня книга воды привет "
    "файербол игра електро волны урагана молнии агонь файер+бал";

double median(std::vector<double> values) { return testing::median(std::move(values)); }

class LongUnbrokenSpeech : public ::testing::TestWithParam<bool> {};

TEST_P(LongUnbrokenSpeech, EverySpellWordOnceAcrossRollovers) {
  const bool follow_partials = GetParam();
  testing::SyntheticSpeech speech;
  CountingModel model(speech.model(follow_partials));
  const auto rendered = speech.render("(" + std::string(ROUND) + ")*8");
  ASSERT_GE(rendered.truth.back().end_ms, 150000.0);
  for (std::size_t i = 1; i < rendered.truth.size(); ++i) {
    ASSERT_LT(rendered.truth[i].start_ms - rendered.truth[i - 1].end_ms, SILENCE_MS) << "a pause ends the segment";
  }

  std::vector<SpellResult> results;
  RecognizerOptions options;
  options.clock = [] { return 0.0; };
  options.on_result = [&](const SpellResult& r) { results.push_back(r); };
  SpellRecognizer recognizer(model, options);
  ASSERT_EQ(recognizer.max_decoder_ms(), 18000) << "2 s before libvosk's own cut at 20 s";

  std::vector<std::int64_t> rollovers;  // file times at which a rollover ran
  std::vector<double> rollover_ms, frame_ms;
  const std::string& pcm = rendered.pcm;
  const auto last_word_end = static_cast<std::int64_t>(rendered.truth.back().end_ms);
  for (std::size_t at = 0; at + FRAME_BYTES <= pcm.size(); at += FRAME_BYTES) {
    const bool was_active = recognizer.active();
    const int decoders = model.decoders;
    const auto file_ms = static_cast<std::int64_t>(at / 32 + FRAME_MS);
    const auto began = std::chrono::steady_clock::now();
    recognizer.feed(std::span(reinterpret_cast<const std::uint8_t*>(pcm.data()) + at, FRAME_BYTES), 0.0);
    const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    ASSERT_LT(recognizer.decoder_ms(), recognizer.max_decoder_ms());
    if (was_active && file_ms < last_word_end) {
      ASSERT_TRUE(recognizer.active()) << "the segment ended at " << file_ms;
    }
    if (was_active && model.decoders > decoders) {
      rollovers.push_back(file_ms);
      rollover_ms.push_back(took);
    } else if (was_active) {
      frame_ms.push_back(took);
    }
  }
  recognizer.finish();
  EXPECT_EQ(model.endpoints, 0) << "libvosk closed an utterance by itself";

  std::vector<std::string> said, reported;
  std::vector<double> said_at_ms;
  for (const auto& w : testing::spoken_spell_words(rendered.truth)) {
    said.push_back(w.word);
    said_at_ms.push_back(w.start_ms);
  }
  std::string report;  // every result, to read a failure by
  for (const auto& r : results) {
    EXPECT_TRUE(r.accepted) << r.text;
    if (r.accepted) reported.push_back(r.word);
    report += write_json(to_json(r)) + "\n";
  }
  for (auto t : rollovers) report += "rollover at " + std::to_string(t) + "\n";
  const testing::SpellTally tally = testing::tally_spell_words(said, reported, said_at_ms);
  std::string differences;
  for (const std::string& d : tally.differences) differences += d + "\n";
  EXPECT_TRUE(tally.exact()) << tally.summary() << "\n" << differences << report;

  // The premise: the rollovers keep coming, and spell words lie in the second
  // before them, which is left to the new decoder.
  const double minutes = static_cast<double>(last_word_end) / 60000.0;
  EXPECT_GE(rollovers.size(), 8U);
  int straddled = 0;
  for (auto t : rollovers) {
    straddled += std::any_of(rendered.truth.begin(), rendered.truth.end(), [&](const auto& w) {
      return is_spell_word(canonical_word(w.word)) && w.start_ms < t && w.end_ms > t - 1000;
    });
  }
  EXPECT_GE(straddled, 4) << report;

  std::cout << (follow_partials ? "partial times following the audio: " : "partial times lagging: ")
            << tally.summary() << "; " << rollovers.size() << " rollovers in " << minutes << " min ("
            << rollovers.size() / minutes << " a minute), " << straddled << " with a spell word in their last second;"
            << " rollover frame median " << median(rollover_ms) << " ms, worst "
            << *std::max_element(rollover_ms.begin(), rollover_ms.end()) << " ms; other speech frames median "
            << median(frame_ms) << " ms, worst " << *std::max_element(frame_ms.begin(), frame_ms.end()) << " ms\n";
  RecordProperty("rollovers_per_minute", std::to_string(rollovers.size() / minutes));
  RecordProperty("rollover_frame_median_ms", std::to_string(median(rollover_ms)));
}

INSTANTIATE_TEST_SUITE_P(PartialTimes, LongUnbrokenSpeech, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Following" : "Lagging"; });

}  // namespace
}  // namespace voice
