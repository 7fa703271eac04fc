// Speech into a virtual microphone becomes command datagrams: the real worker,
// PortAudio, PulseAudio, libvosk and the synthetic model end to end.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "microphone_worker.h"

namespace voice::live {
namespace {

using testing::ChildProcess;

// The system clock in milliseconds since the Unix epoch, as a game reads it.
double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class LiveCapture : public StartedMicrophoneWorkerTest {};

TEST_F(LiveCapture, SpokenSpellWordsBecomeCommandsInOrderExactlyOnce) {
  const Json enable = peer.control(1, true);
  SyntheticSpeech speech = render_speech(
      dir.path(), "огонь вода молния воздух волна | ураган электро фаербол огонь вода | "
                  "молния воздух волна ураган электро | фаербол огонь вода молния воздух");
  ASSERT_EQ(speech.words.size(), 20u);
  open(enable);
  peer.forget();

  const double played_at = monotonic_seconds();
  ChildProcess player = mic.play(speech.samples);
  const double spoken_until = played_at + speech.words.back().end;
  converse(enable, [&] { return commands().size() >= speech.words.size() && monotonic_seconds() > spoken_until + 1.0; },
           speech.samples.size() / 16000.0 + 5.0);
  EXPECT_EQ(player.wait_exit(2.0), 0);

  std::vector<std::string> expected;
  for (const SpokenWord& w : speech.words) expected.push_back(w.word);
  EXPECT_EQ(command_words(), expected) << transcript(played_at);

  int recognitions = 0;
  for (const Received& r : peer.log())
    if (r.json["type"] == "recognition" && r.json["accepted"] == true) ++recognitions;
  EXPECT_EQ(recognitions, static_cast<int>(expected.size())) << "one recognition per command";
  std::int64_t id = 0;
  for (const Received& c : commands()) {
    if (id) {
      EXPECT_EQ(c.json["id"], id + 1);
    }
    id = c.json["id"];
  }

  double loudest = 0.0;
  for (const Received& r : peer.log())
    if (r.json["type"] == "status") loudest = std::max(loudest, r.json["level"].get<double>());
  EXPECT_GT(loudest, 0.05) << "the level follows the speech";

  // Delay from the true end of each spoken word to its command datagram.
  if (command_words() == expected) {
    std::vector<double> delays;
    for (std::size_t i = 0; i < expected.size(); ++i)
      delays.push_back((commands()[i].at - (played_at + speech.words[i].end)) * 1000.0);
    std::sort(delays.begin(), delays.end());
    const double median = (delays[delays.size() / 2 - 1] + delays[delays.size() / 2]) / 2.0;
    RecordProperty("command_delay_median_ms", static_cast<int>(median));
    RecordProperty("command_delay_worst_ms", static_cast<int>(delays.back()));
    std::cout << "word end to command: median " << median << " ms, best " << delays.front() << " ms, worst "
              << delays.back() << " ms over " << delays.size() << " words\n";
    std::vector<double> reported;
    for (const Received& c : commands()) reported.push_back(c.json["latency_ms"].get<double>());
    std::sort(reported.begin(), reported.end());
    std::cout << "latency_ms the worker reported: median " << reported[reported.size() / 2] << " ms, worst "
              << reported.back() << " ms\n";
    // Within a fraction of a second; measured here: median about 190 ms, worst about 410 ms.
    EXPECT_LT(delays.back(), 1000.0) << transcript(played_at);
  }

  // recognized_at_ms is the wall clock when the word was recognized: a little
  // before the datagram arrived here.
  const double wall_offset_ms = wall_ms() - monotonic_seconds() * 1000.0;
  for (const Received& c : commands()) {
    const double arrived_ms = c.at * 1000.0 + wall_offset_ms;
    EXPECT_LE(c.json["recognized_at_ms"].get<double>(), arrived_ms + 50.0) << c.bytes;
    EXPECT_GT(c.json["recognized_at_ms"].get<double>(), arrived_ms - 1000.0) << c.bytes;
  }

  peer.send(peer.control(1, false));
  auto off = peer.wait_status([](const Json& j) { return is_status(j, "disabled", "Микрофон выключен"); }, 3.0);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->json["level"], 0.0);
}

TEST_F(LiveCapture, ReleasingPushToTalkFlushesTheTail) {
  SyntheticSpeech speech = render_speech(dir.path(), "вода молния");
  ASSERT_EQ(speech.words.size(), 2u);
  peer.send(peer.control(1, true, "ptt", false));
  ASSERT_TRUE(peer.wait_status([](const Json& j) { return is_status(j, "disabled", "Удерживайте клавишу речи"); }, 3.0));
  const Json held = peer.control(1, true, "ptt", true);
  open(held);
  peer.forget();

  const double played_at = monotonic_seconds();
  ChildProcess player = mic.play(speech.samples);
  // Release just after the last word ends, before silence could end its segment.
  const double release_at = played_at + speech.words.back().end + 0.12;
  converse(held, [&] { return monotonic_seconds() >= release_at; }, 10.0);
  peer.send(peer.control(1, true, "ptt", false));
  const double released = monotonic_seconds();
  auto idle = peer.wait_status([](const Json& j) { return is_status(j, "disabled", "Удерживайте клавишу речи"); }, 3.0);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->json["level"], 0.0);
  peer.next(0.3);
  player.wait_exit(3.0);

  EXPECT_EQ(command_words(), (std::vector<std::string>{"вода", "молния"})) << transcript(played_at);
  for (const Received& c : commands())
    if (c.json["word"] == "молния")
      std::cout << "tail command " << (c.at - released) * 1000.0 << " ms after the release was sent\n";
}

TEST_F(LiveCapture, ANewGenerationReopensWithoutCarryOver) {
  SyntheticSpeech speech = render_speech(dir.path(), "молния |1200 вода");
  ASSERT_EQ(speech.words.size(), 2u);
  const Json first = peer.control(1, true);
  open(first);
  peer.forget();

  const double played_at = monotonic_seconds();
  ChildProcess player = mic.play(speech.samples);
  // Change the generation just before the first word ends: too late for its
  // rest to be heard as a word of its own, too early for it to have been
  // accepted. Only audio carried over into the new stream could complete it.
  const SpokenWord& cut = speech.words.front();
  converse(first, [&] { return monotonic_seconds() >= played_at + cut.end - 0.05; }, 10.0);
  const Json second = peer.control(2, true);
  peer.send(second);
  converse(second, [&] { return monotonic_seconds() > played_at + speech.words.back().end + 1.5; }, 10.0);
  player.wait_exit(3.0);

  int reopened = 0;
  for (const Received& r : peer.log())
    if (r.json["type"] == "status" && r.json["state"] == "opening" && r.json["generation"] == 2) ++reopened;
  EXPECT_GE(reopened, 1) << "the stream was opened again under generation 2";
  EXPECT_EQ(command_words(), std::vector<std::string>{"вода"}) << transcript(played_at);

  for (const Received& c : commands()) EXPECT_EQ(c.json["generation"], 2);
}

// The game chooses the microphone by the id the status lists, may switch while
// listening (the stream is opened anew on the other device), and an id that
// names no device is reported as an unavailable microphone.
TEST_F(LiveCapture, ChoosesAndSwitchesTheMicrophoneById) {
  std::map<std::string, int> ids;
  for (const Json& device : peer.log().back().json["devices"]) ids[device["name"]] = device["id"];
  ASSERT_TRUE(ids.count("pulse") && ids.count("default")) << peer.log().back().bytes;
  SyntheticSpeech speech = render_speech(dir.path(), "огонь");
  ASSERT_EQ(speech.words.size(), 1u);

  auto hears_on = [&](const Json& control, const char* name) {
    SCOPED_TRACE(name);
    const std::size_t before = commands().size();
    const double played_at = monotonic_seconds();
    ChildProcess player = mic.play(speech.samples);
    converse(control, [&] { return commands().size() > before; }, 6.0);
    player.wait_exit(3.0);
    ASSERT_EQ(commands().size(), before + 1) << transcript(played_at);
    EXPECT_EQ(commands().back().json["word"], "огонь");
  };

  const Json on_pulse = peer.control(1, true, "continuous", false, ids["pulse"]);
  open(on_pulse);
  const std::vector<int> first_streams = mic.recording_streams();
  ASSERT_EQ(first_streams.size(), 1u);
  hears_on(on_pulse, "pulse");

  const Json on_default = peer.control(1, true, "continuous", false, ids["default"]);
  const double switched_at = monotonic_seconds();
  peer.send(on_default);
  auto reopened = peer.wait_status([](const Json& j) { return is_status(j, "opening") && j["generation"] == 1; }, 3.0);
  ASSERT_TRUE(reopened) << "a new device in the same generation must open the stream anew";
  ASSERT_TRUE(peer.wait_status([](const Json& j) { return is_status(j, "ready", "Слушаю"); }, 5.0));
  const std::vector<int> second_streams = mic.recording_streams();
  ASSERT_EQ(second_streams.size(), 1u);
  EXPECT_NE(second_streams, first_streams) << "the stream of the first device is still the one recording";
  EXPECT_LT(reopened->at - switched_at, 1.0);
  hears_on(on_default, "default");

  int unknown = 0;
  for (const auto& [name, id] : ids) unknown = std::max(unknown, id + 1);
  peer.send(peer.control(1, true, "continuous", false, unknown + 50));
  auto failed = peer.wait_status([](const Json& j) { return j["state"] == "error"; }, 5.0);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->json["message"].get<std::string>().rfind("Микрофон недоступен: ", 0), 0u) << failed->bytes;
  EXPECT_TRUE(mic.recording_streams().empty());
}

// The watchdog closes a stream that is really recording, not only the status.
TEST_F(LiveCapture, TheWatchdogClosesTheOpenStream) {
  const double last_control = monotonic_seconds();
  open(peer.control(1, true));
  ASSERT_EQ(mic.recording_streams().size(), 1u);
  auto lost = peer.wait_status(
      [](const Json& j) { return is_status(j, "disabled", "Связь с игрой потеряна — микрофон выключен"); }, 4.0);
  ASSERT_TRUE(lost);
  EXPECT_GT(lost->at - last_control, 1.9);
  EXPECT_EQ(lost->json["level"], 0.0);
  // The status comes when the stream has been closed.
  EXPECT_TRUE(mic.recording_streams().empty());
}

}  // namespace
}  // namespace voice::live
