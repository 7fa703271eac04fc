// A minute of speech without a pause into the virtual microphone: one segment
// that outlasts libvosk's own 20 s cut several times over, so the live worker
// replaces its decoder again and again while spell words keep coming. Each
// spoken spell word becomes exactly one command, in order; nothing else does.
// The synthetic model keeps libvosk's default endpoint settings.
#include <iostream>
#include <sstream>

#include "microphone_worker.h"
#include "recognition/recognizer.h"
#include "recognition/spell_tally.h"
#include "recognition/vocabulary.h"

namespace voice::live {
namespace {

// The spell words as spoken: canonical words, fireball halves joined with no gap as one.
std::vector<std::string> spoken_spell_words(const std::vector<SpokenWord>& words) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i + 1 < words.size() && FIREBALL_PREFIXES.contains(words[i].word) &&
        FIREBALL_SUFFIXES.contains(words[i + 1].word) && words[i].end == words[i + 1].start) {
      out.emplace_back("фаербол");
      ++i;
    } else if (is_spell_word(canonical_word(words[i].word))) {
      out.push_back(canonical_word(words[i].word));
    }
  }
  return out;
}

class LiveLongSpeech : public StartedMicrophoneWorkerTest {};

TEST_F(LiveLongSpeech, AMinuteWithoutAPauseGivesEverySpellWordOnce) {
  // About 21 s a round, 300 ms between words: canonical and alias forms, fireballs whole and in halves.
  const SyntheticSpeech speech = render_speech(
      dir.path(),
      "(огонь дом вада кот воздуха электро мама фаер+бол окно волна ураган стол молния огня книга воды привет "
      "файербол игра електро волны урагана молнии агонь файер+бал)*3");
  ASSERT_GE(speech.words.back().end - speech.words.front().start, 60.0);
  for (std::size_t i = 1; i < speech.words.size(); ++i) {
    ASSERT_LT(speech.words[i].start - speech.words[i - 1].end, SILENCE_MS / 1000.0) << "a pause ends the segment";
  }
  const std::vector<std::string> said = spoken_spell_words(speech.words);

  const Json enable = peer.control(1, true);
  open(enable);
  peer.forget();

  const double played_at = monotonic_seconds();
  testing::ChildProcess player = mic.play(speech.samples);
  // Keep the game's side going (the watchdog wants a control every 2 s) until
  // the audio has played and a second more has passed.
  const double until = played_at + speech.samples.size() / 16000.0 + 1.5;
  converse(enable, [] { return false; }, until - played_at);
  EXPECT_EQ(player.wait_exit(2.0), 0);
  const std::vector<std::string> reported = command_words();
  const testing::SpellTally tally = testing::tally_spell_words(said, reported);
  std::string differences;
  for (const std::string& d : tally.differences) differences += d + "\n";
  EXPECT_EQ(reported, said) << tally.summary() << "\n" << differences << transcript(played_at);

  const double seconds = speech.words.back().end - speech.words.front().start;
  std::cout << "live, " << seconds << " s of unbroken speech: " << tally.summary() << "\n";

  peer.send(peer.control(1, false));
  EXPECT_TRUE(peer.wait_status([](const Json& j) { return is_status(j, "disabled", "Микрофон выключен"); }, 3.0));
}

}  // namespace
}  // namespace voice::live
