#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recognition/scripted_decoder.h"
#include "tools/speech_fuzzer/case_run.h"

namespace voice::fuzz {
namespace {

using voice::testing::DecoderScript;
using voice::testing::DecoderStep;
using voice::testing::final_hypothesis;
using voice::testing::ScriptedModel;

// The lone decoder's words, from every utterance it closed and from the last
// one it was still hearing, on one axis: its token times count from its start.
TEST(SpeechFuzzerCaseRun, ALoneDecoderHearsEverySpellWordOfItsFinalResults) {
  ScriptedModel model;
  DecoderScript script;
  script.steps.resize(60);
  script.steps[19] = {.endpoint = true,
                      .result = final_hypothesis({{"огонь", 0.1, 0.4, 0.95}, {"дом", 0.5, 0.7, 1.0}})};
  script.steps[39] = {.endpoint = true, .result = final_hypothesis({{"фаер", 0.9, 1.1, 1.0}, {"бол", 1.1, 1.3, 1.0}})};
  script.final_result = final_hypothesis({{"вода", 1.5, 1.8, 0.5}});
  model.scripts.push_back(script);

  const std::vector<TimedWord> heard = heard_alone(model, std::vector<PcmFrame>(60));

  ASSERT_EQ(model.decoders.size(), 1U);
  EXPECT_EQ(model.decoders[0]->frames.size(), 60U);
  EXPECT_EQ(model.decoders[0]->result_reads, 2);
  EXPECT_EQ(model.decoders[0]->final_reads, 1);
  std::vector<std::string> words;
  for (const TimedWord& w : heard) {
    words.push_back(w.word + " " + std::to_string(static_cast<int>(w.start_ms)) + "-" +
                    std::to_string(static_cast<int>(w.end_ms)));
  }
  EXPECT_EQ(words, (std::vector<std::string>{"огонь 100-400", "фаербол 900-1300", "вода 1500-1800"}));
}

}  // namespace
}  // namespace voice::fuzz
