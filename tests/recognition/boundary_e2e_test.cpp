// Spoken words at the decoder's boundaries, on the real libvosk with the
// synthetic models: each row is a case that once lost, delayed or invented a
// spell word (a rollover, zeros in a pause, a noise gate, a push-to-talk
// release, a rollover's replay), run and judged as the speech fuzzer runs and
// judges its random cases. Every clearly spoken spell word must come once,
// within a second of its end, and nothing else.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/speech_fuzzer/case_run.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using fuzz::SpeechCase;

struct BoundaryCase {
  const char* fault;
  const char* model;
  std::string script;
  std::vector<const char*> edits;
};

// The rollover's script with the spell word "вода" placed by `lead_ms` of
// silence before it, as the fuzzer shifts a script over the rollover.
std::string rollover_seed_script(int lead_ms) {
  return "|" + std::to_string(lead_ms) +
         " (мост эхо фото нос)*5 мост эхо фото |100 нос |100 мост |125 вода мост эхо фото нос |";
}

// The faults found by hand with edited audio, each on the script and model it was seen with.
std::vector<BoundaryCase> faults_found_by_hand() {
  return {
      {"a word that ends in the last second before a rollover", "plain",
       "(дом кот стол окно)*5 дом кот стол |100 окно |100 дом |345 огонь кот стол окно дом кот |", {}},
      {"12 ms of zeros in a pause", "plain", "огонь ~электро вода (дом кот стол окно)*6 молния |", {"zero:1300-1312"}},
      {"a noise gate with a 50 ms margin", "plain", "огонь вода ~волна молния воздух ~огонь электро", {"gate:50"}},
      {"a noise gate with no margin", "plain+follow", "огонь вода ~волна молния воздух ~огонь электро", {"gate:0"}},
      {"a lone fireball half after zeros", "plain+follow", "огонь фаер кот вода стол молния дом кот стол окно |",
       {"zero:1300-1312"}},
      {"a release 100 ms after the word", "confusable", "мост эхо вода", {"release:2651"}},
      {"a release 100 ms after the word", "confusable+follow", "мост эхо вода", {"release:2651"}},
      {"a release 10 ms after a fireball", "plain", "дом кот фаер+бол", {"release:2787"}},
  };
}

void expect_every_word_once_and_in_time(const std::vector<BoundaryCase>& cases) {
  const fs::path dir = fs::temp_directory_path() / ("boundary-e2e-" + std::to_string(::getpid()));
  fuzz::ModelShelf models(dir, {});
  for (const BoundaryCase& c : cases) {
    SpeechCase speech_case{fuzz::parse_model_kind(c.model), c.script, 1, {}};
    for (const char* edit : c.edits) speech_case.edits.push_back(fuzz::parse_edit(edit));
    SCOPED_TRACE(std::string(c.fault) + ": " + fuzz::reproduce_command(speech_case));
    const fuzz::CaseRun run = fuzz::run_case(speech_case, models);
    std::string faults;
    for (const fuzz::Fault& f : run.faults) faults += "\n  " + fuzz::to_text(f.kind) + ": " + f.detail;
    EXPECT_TRUE(run.faults.empty()) << faults;
    EXPECT_FALSE(run.speech.spell_words.empty());
  }
  fs::remove_all(dir);
}

TEST(BoundaryEndToEnd, EveryClearlySpokenSpellWordOnceAndInTime) {
  expect_every_word_once_and_in_time(faults_found_by_hand());
}

// The rollover's seeding, with the spell word at every start position the
// fuzzer found faults at and around.
TEST(BoundaryEndToEnd, AWordAroundTheRolloverAtEveryStartPosition) {
  std::vector<BoundaryCase> cases;
  for (int lead = 500; lead <= 1200; lead += 50) {
    cases.push_back({"a word around the rollover", "confusable+follow", rollover_seed_script(lead), {}});
  }
  expect_every_word_once_and_in_time(cases);
}

}  // namespace
}  // namespace voice
