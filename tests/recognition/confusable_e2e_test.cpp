// The recognizer on speech whose words share onsets, as Russian ones do: the
// synthetic model's confusable lexicon, decoded by the real libvosk. Partial
// hypotheses show a wrong spell word for the first part of most words and then
// change their mind; the recognizer must report every spoken spell word once,
// in order, and nothing for ordinary words and rivals that merely begin like
// one, also when push-to-talk is released inside a word or a segment cuts one.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recognition/vosk_decoder.h"
#include "support/spell_listeners.h"
#include "support/temp_dir.h"
#include "tools/synthetic_speech/synthetic_speech.h"

namespace voice {
namespace {

using testing::Heard;
using testing::Report;

class ConfusableModel {
 public:
  explicit ConfusableModel(bool follow_partials) {
    synthetic::write_model(dir_.path(), {.lexicon = synthetic::Lexicon::confusable, .follow_partials = follow_partials});
    silence_decoder_log();
    model_ = VoskModel::load(dir_.path().string());
  }
  SpeechModel& get() { return *model_; }

 private:
  testing::TempDir dir_{"confusable-model"};
  std::unique_ptr<VoskModel> model_;
};

// The model as shipped lags partial word times like real models; the other
// variant lets the timed path accept from partial hypotheses too.
SpeechModel& model(bool follow_partials = false) {
  static ConfusableModel lagging(false), following(true);
  return follow_partials ? following.get() : lagging.get();
}

synthetic::Speech render(const std::string& script, std::uint64_t seed = 1) {
  return synthetic::render(script, {.lexicon = synthetic::Lexicon::confusable, .seed = seed});
}

std::vector<std::string> words_of(const std::vector<Report>& reports) {
  std::vector<std::string> out;
  for (const auto& r : reports) out.push_back(r.word);
  return out;
}

std::vector<std::string> words_of(const std::vector<Heard>& heard) {
  std::vector<std::string> out;
  for (const auto& h : heard) out.push_back(h.word);
  return out;
}

std::string describe(const std::vector<Report>& reports) {
  std::string out;
  for (const auto& r : reports) out += r.word + " at " + std::to_string(r.file_ms) + " ms; ";
  return out;
}

// Every spell word after words that begin like another one, and every ordinary
// word, rival and alias that begins like a spell word; segments of two to four words.
const char* SCRIPT =
    "(вода вол | воздух водопад волна | ураган ура огонь | электро эхо | окно огня мост молния | "
    "фаер+бол фото вада | сон волна лес вода | чай ураган час электро | воды волны урагана електро |)*2";

TEST(ConfusableEndToEnd, PartialsShowAWrongSpellWordBeforeTheRightOne) {
  const auto spoken = render(SCRIPT);
  const auto flicker = testing::partial_flicker(model(), spoken.samples, testing::heard_words(spoken.words));
  int spells = 0, spells_flickering = 0, others = 0, others_flickering = 0;
  for (const auto& f : flicker) {
    (f.spell ? spells : others) += 1;
    if (f.frames > 0) (f.spell ? spells_flickering : others_flickering) += 1;
  }
  std::cout << "a wrong spell word first: " << spells_flickering << " of " << spells << " spell words, "
            << others_flickering << " of " << others << " other words\n";
  EXPECT_GE(spells_flickering * 2, spells) << "at least half the spell words first show as another one";
  EXPECT_GE(others_flickering * 2, others) << "at least half the other words first show as a spell word";
}

TEST(ConfusableEndToEnd, EverySpokenSpellWordOnceInOrderAndNoneForWordsThatOnlyBeginLikeOne) {
  for (bool follow_partials : {false, true}) {
    SCOPED_TRACE(follow_partials ? "partial times following the audio" : "partial times lagging");
    for (std::uint64_t seed : {1, 2}) {
      const auto spoken = render(SCRIPT, seed);
      const auto want = testing::spoken_spells(testing::heard_words(spoken.words));
      const auto reports = testing::recognizer_reports(model(follow_partials), spoken.samples);
      EXPECT_EQ(words_of(reports), words_of(want)) << "seed " << seed << ": " << describe(reports);
      // A client that believes the first spell word a partial shows gets it wrong on the same audio.
      const auto naive = testing::score(testing::first_partial_reports(model(follow_partials), spoken.samples), want);
      EXPECT_GT(naive.wrong + naive.extra, 0) << "seed " << seed;
    }
  }
}

// Words whose first unit shows a wrong spell word in the partial hypotheses:
// spell words, their rivals, aliases, and ordinary words that begin like one.
const std::vector<std::string> CONFUSABLE = {"вода",  "волна", "ураган", "электро", "вол", "ура", "эхо", "мост",
                                             "фото", "сон",   "лес",    "чай",     "час", "водопад", "окно", "вада"};

// "огонь W", with audio up to `cut_ms` after the start of W.
struct Cut {
  synthetic::Speech speech;
  std::int64_t at_ms = 0;  // a whole frame
};

Cut cut_inside(const std::string& word, int cut_ms, std::uint64_t seed) {
  Cut cut{render("огонь " + word, seed)};
  cut.at_ms = (cut.speech.words.back().start_ms + cut_ms) / FRAME_MS * FRAME_MS;
  return cut;
}

// Push-to-talk released while only the first unit of a word was heard, the
// moment the partial hypothesis shows a wrong spell word for it.
TEST(ConfusableEndToEnd, PushToTalkReleasedInsideAConfusableOnsetReportsNoWrongWord) {
  for (const auto& word : CONFUSABLE) {
    for (std::uint64_t seed : {1, 2}) {
      const Cut cut = cut_inside(word, 120, seed);
      const auto reports = testing::recognizer_reports(model(), cut.speech.samples, {{0, cut.at_ms}});
      EXPECT_EQ(words_of(reports), std::vector<std::string>{"огонь"})
          << word << " released at " << cut.at_ms << " ms, seed " << seed << ": " << describe(reports);
    }
  }
}

// The same audio ending in silence: the segment ends on its own and cuts the word.
TEST(ConfusableEndToEnd, WordCutInsideAConfusableOnsetAtTheSegmentsEndReportsNoWrongWord) {
  for (const auto& word : CONFUSABLE) {
    for (std::uint64_t seed : {1, 2}) {
      Cut cut = cut_inside(word, 120, seed);
      auto& samples = cut.speech.samples;
      samples.resize(static_cast<std::size_t>(cut.at_ms) * SAMPLE_RATE / 1000);
      samples.resize(samples.size() + SAMPLE_RATE, 0);  // a second of digital silence
      const auto reports = testing::recognizer_reports(model(), samples);
      EXPECT_EQ(words_of(reports), std::vector<std::string>{"огонь"})
          << word << " cut at " << cut.at_ms << " ms, seed " << seed << ": " << describe(reports);
    }
  }
}

// Cut after two of its units, a word leaves libvosk's final result no ending but
// a forced one: "вода" cut after "во" comes out as "огонь файербол" (conf 0.75),
// "электро" as "огонь воздуха" (0.98), and the final consumption reports those
// spell words unless the recognizer distrusts a spell word that ends at the cut
// and that the last partial hypothesis did not show.
TEST(ConfusableEndToEnd, PushToTalkReleasedAfterASharedOnsetReportsNoWrongWord) {
  for (const auto& word : CONFUSABLE) {
    for (std::uint64_t seed : {1, 2}) {
      const Cut cut = cut_inside(word, 320, seed);
      const auto reports = testing::recognizer_reports(model(), cut.speech.samples, {{0, cut.at_ms}});
      const auto spoken = testing::heard_words(cut.speech.words).back();
      for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].word, spoken.word) << word << " released at " << cut.at_ms << " ms, seed " << seed;
      }
    }
  }
}

}  // namespace
}  // namespace voice

namespace voice {
namespace {

// Found by `perf-harness baselines --seeds 4 --follow-partials`: in the segment
// "сон волна лес вода" the timed partial shows "водопад" (conf 0.5, 2.91-3.60 s)
// for the last word for six frames; the timed path decides that ordinary token
// and moves its cursor to 3.60, the segment ends 120 ms after the raw path
// first saw "вода", and the final result's "вода" (conf 0.997, the same times)
// would be passed over as already decided, were a low-confidence ordinary word
// allowed to hide the spell word that the final result puts on its audio.
TEST(ConfusableEndToEnd, SpellWordThatTheFinalResultRewritesFromAnOrdinaryPartialWordIsReported) {
  auto spoken = render(std::string("(") + SCRIPT + ")*2", 4);
  spoken.samples.erase(spoken.samples.begin(), spoken.samples.begin() + 99 * SAMPLE_RATE);
  const auto reports = testing::recognizer_reports(model(/*follow_partials=*/true), spoken.samples);
  ASSERT_GE(reports.size(), 2u) << describe(reports);
  EXPECT_EQ(reports[0].word, "волна") << describe(reports);
  EXPECT_EQ(reports[1].word, "вода") << describe(reports);
}

}  // namespace
}  // namespace voice
