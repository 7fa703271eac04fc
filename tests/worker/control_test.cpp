// The control state machine and emit, driven directly on the test thread with
// a fake clock. PortAudio runs in this process with an audio environment that
// has no microphone, so an open ends in "error".
#include <gtest/gtest.h>
#include <portaudio.h>

#include <chrono>
#include <thread>

#include "support/no_microphone.h"
#include "worker/datagram.h"
#include "worker_probe.h"

namespace voice {
namespace {

using testing::GamePeer;
using testing::Received;

// Tests hand a request to the worker synchronously, then check two sides of it: the state, read
// through WorkerProbe, and the datagrams that reached `peer`. Some changes show on one side only,
// so a test that needs both has to look at both.
class Control : public ::testing::Test {
 protected:
  // PortAudio reads the audio environment once, when it first initialises in
  // this process: the suite sets one without a microphone before that.
  static void SetUpTestSuite() {
    no_microphone = std::make_unique<testing::NoMicrophone>();
    // Built from no_microphone->env(), so it is made second here and released first in
    // TearDownTestSuite.
    environment = std::make_unique<testing::ScopedEnvironment>(no_microphone->env());
  }
  static void TearDownTestSuite() {
    environment.reset();
    no_microphone.reset();
  }
  static inline std::unique_ptr<testing::NoMicrophone> no_microphone;
  static inline std::unique_ptr<testing::ScopedEnvironment> environment;

  void SetUp() override {
    // The worker gets the address of `now`, so a test moves its clock by writing to that field. A
    // request has to carry session "s" to be acted on.
    worker = make_worker(peer, &now, "s");
    WorkerProbe::install_recognizer(*worker, false);
  }
  // Calls control directly, past the socket, so the size, sender and per-pass limits of a reading
  // pass play no part. When it returns, the state can be checked without waiting.
  void apply(const std::string& json) { worker->control(Json::parse(json)); }
  // Datagrams the worker sent since the last call.
  std::vector<Json> sent() {
    // Ends at the first 20 ms without a datagram, so an empty result costs that wait. Reading
    // consumes: tests also call this just to discard what earlier steps sent.
    std::vector<Json> out;
    while (auto r = peer.next(0.02)) out.push_back(Json::parse(r->bytes));
    return out;
  }
  std::vector<std::string> states_sent() {
    // Drains through sent(), so datagrams of other types are lost to later calls as well.
    std::vector<std::string> out;
    for (const Json& j : sent())
      if (j["type"] == "status") out.push_back(j["state"]);
    return out;
  }

  // Members are destroyed in reverse order: the worker goes first, while the clock it points to
  // and the peer still exist.
  GamePeer peer;
  double now = 50.0;
  std::unique_ptr<Worker> worker;
};

TEST_F(Control, GenerationMustBeAWholeNumberNotBelowTheCurrent) {
  WorkerProbe::generation(*worker) = 2;
  struct Case {
    const char* generation;
    bool taken;
  };
  // "3.0" counts as the whole number 3, while 3.5 and the string "3" are refused. "2" equals the
  // current generation and is taken; "1" is below it and is not.
  const Case cases[] = {{"3.0", true}, {"3.5", false}, {"\"3\"", false}, {"null", false}, {"1", false}, {"2", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.generation);
    // Put back for each case: the first one raises the generation to 3, and "2" would then be
    // refused as too low.
    WorkerProbe::generation(*worker) = 2;
    WorkerProbe::last_control(*worker) = 0.0;
    now += 1.0;
    // Without an "enabled" key an accepted control leaves the input off, so no case tries to open
    // a microphone.
    apply(std::string(R"({"type": "control", "session": "s", "mode": "ptt", "generation": )") + c.generation + "}");
    EXPECT_EQ(WorkerProbe::last_control(*worker), c.taken ? now : 0.0);
    // The first character of an accepted text gives the expected number. For "2" the generation
    // looks the same taken or refused, so only the last_control check above tells the two apart.
    EXPECT_EQ(WorkerProbe::generation(*worker).load(), c.taken ? (c.generation[0] == '2' ? 2 : 3) : 2);
  }
  // The last case, "2", was taken and left a stamp, which would hide whether this request sets
  // one.
  WorkerProbe::last_control(*worker) = 0.0;
  apply(R"({"type": "control", "session": "s", "mode": "ptt"})");
  EXPECT_EQ(WorkerProbe::last_control(*worker), 0.0) << "absent generation";
}

// How each key is read is the control table's (ReadControl in datagram_test.cpp); here, what the
// worker makes of a request that takes no input.
TEST_F(Control, ARequestThatTakesNoInputSaysWhatItWaitsFor) {
  struct Case {
    const char* keys;
    bool enabled;
    const char* mode;
    const char* message;
  };
  // Held-key mode with "ptt" absent or false waits for the key, but a disabled input says so even
  // when "ptt" is true. The last case follows one in "ptt" mode and still ends "continuous": an
  // absent mode is not carried over from the request before.
  const Case cases[] = {
      {R"("enabled": true, "mode": "ptt")", true, "ptt", "Удерживайте клавишу речи"},
      {R"("enabled": true, "mode": "ptt", "ptt": false)", true, "ptt", "Удерживайте клавишу речи"},
      {R"("enabled": false, "mode": "ptt")", false, "ptt", "Микрофон выключен"},
      {R"("enabled": false, "mode": "ptt", "ptt": true)", false, "ptt", "Микрофон выключен"},
      {R"("enabled": false, "mode": "continuous")", false, "continuous", "Микрофон выключен"},
      {R"("mode": "ptt")", false, "ptt", "Микрофон выключен"},
      {R"("enabled": false)", false, "continuous", "Микрофон выключен"},
  };
  int generation = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    // Generations run from 1 to 7, so no case is dropped for being older than the one before it.
    apply(std::string(R"({"type": "control", "session": "s", "generation": )") + std::to_string(++generation) + ", " +
          c.keys + "}");
    EXPECT_EQ(WorkerProbe::enabled(*worker), c.enabled);
    EXPECT_EQ(WorkerProbe::mode(*worker), c.mode);
    EXPECT_EQ(WorkerProbe::state(*worker), "disabled");
    EXPECT_EQ(WorkerProbe::message(*worker), c.message);
  }
}

TEST_F(Control, ADeviceThatIsNoWholeNumberOnlyStampsTheWatchdog) {
  // Enabled in "ptt" mode with no key held: the device is stored, yet nothing is opened.
  apply(R"({"type": "control", "session": "s", "generation": 1, "enabled": true, "mode": "ptt", "device": 4})");
  ASSERT_EQ(WorkerProbe::device(*worker), 4);
  now += 1.5;
  apply(R"({"type": "control", "session": "s", "generation": 2, "enabled": false, "device": "2"})");
  // The stamp moves from 50.0 to 51.5 although the request is refused. A bad generation, by
  // contrast, leaves no stamp.
  EXPECT_EQ(WorkerProbe::last_control(*worker), now);
  // Generation 2 and "enabled": false were valid in themselves, but one bad key rejects the whole
  // request and nothing is half applied.
  EXPECT_EQ(WorkerProbe::generation(*worker).load(), 1);
  EXPECT_TRUE(WorkerProbe::enabled(*worker));
  EXPECT_EQ(WorkerProbe::mode(*worker), "ptt");
  EXPECT_EQ(WorkerProbe::device(*worker), 4);
}

TEST_F(Control, DatagramsOfAnotherSessionOrTypeChangeNothing) {
  // The first four are valid controls but for one key, wrong or absent; a missing session is
  // refused just like a foreign one.
  const char* ignored[] = {
      R"({"type": "control", "session": "other", "generation": 1, "enabled": true, "mode": "ptt"})",
      R"({"type": "control", "generation": 1, "enabled": true, "mode": "ptt"})",
      R"({"type": "controls", "session": "s", "generation": 1, "enabled": true, "mode": "ptt"})",
      R"({"session": "s", "generation": 1, "enabled": true, "mode": "ptt"})",
      R"({"type": "shutdown", "session": "other"})",
      R"({"type": "refresh_devices", "session": "other"})",
  };
  for (const char* json : ignored) {
    SCOPED_TRACE(json);
    apply(json);
    // Not even the watchdog is stamped, so foreign traffic cannot stand in for the game's own
    // controls.
    EXPECT_EQ(WorkerProbe::last_control(*worker), 0.0);
    EXPECT_FALSE(WorkerProbe::enabled(*worker));
    EXPECT_EQ(WorkerProbe::generation(*worker).load(), 0);
    EXPECT_TRUE(WorkerProbe::running(*worker).load());
    EXPECT_TRUE(sent().empty());
  }
}

TEST_F(Control, ShutdownAndRefreshActWhateverTheirGeneration) {
  // A control of generation 1 would be refused from here on, since 1 is below 9.
  WorkerProbe::generation(*worker) = 9;
  apply(R"({"type": "refresh_devices", "session": "s", "generation": 1})");
  std::vector<Json> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["type"], "status");
  EXPECT_EQ(out[0]["message"], "Загрузка распознавания") << "a successful refresh keeps the message";
  // The status carries the worker's own generation, not the 1 of the request.
  EXPECT_EQ(out[0]["generation"], 9);
  apply(R"({"type": "shutdown", "session": "s", "generation": 1})");
  EXPECT_FALSE(WorkerProbe::running(*worker).load());
}

TEST_F(Control, AFailedOpenIsRetriedOnlyAfterABoundary) {
  // Pa_GetDeviceCount returns a negative error code while PortAudio is not initialised and 0 when
  // it finds no device. Both are fine here; a positive count means real devices would be opened.
  ASSERT_LE(Pa_GetDeviceCount(), 0) << "PortAudio was initialised in this process before this suite set an audio "
                                       "environment without a microphone; run the suite in a process of its own";
  // No mode is given, so it is "continuous", where enabling alone opens the input.
  const std::string enable = R"({"type": "control", "session": "s", "generation": 1, "enabled": true})";
  apply(enable);
  // Only "opening" goes out during control, sent before the attempt. The "error" that follows is
  // left in the state, so it is read through the probe.
  EXPECT_EQ(states_sent(), std::vector<std::string>{"opening"});
  EXPECT_EQ(WorkerProbe::state(*worker), "error");
  EXPECT_EQ(WorkerProbe::message(*worker), "Микрофон недоступен: Микрофон не найден");
  // The blocking phase is cleared on the failure path too.
  EXPECT_EQ(WorkerProbe::blocking(*worker), "");

  apply(enable);
  EXPECT_TRUE(states_sent().empty()) << "the same control does not try again";
  EXPECT_EQ(WorkerProbe::state(*worker), "error");

  apply(R"({"type": "control", "session": "s", "generation": 2, "enabled": true})");
  EXPECT_EQ(states_sent(), std::vector<std::string>{"opening"}) << "a new generation tries again";

  // The generation stays 2 for both of these controls, so it is the disabling in between that
  // permits the new attempt.
  apply(R"({"type": "control", "session": "s", "generation": 2, "enabled": false})");
  EXPECT_EQ(WorkerProbe::state(*worker), "disabled");
  apply(R"({"type": "control", "session": "s", "generation": 2, "enabled": true})");
  EXPECT_EQ(states_sent(), std::vector<std::string>{"opening"}) << "disable then enable tries again";
  EXPECT_EQ(WorkerProbe::state(*worker), "error");
}

TEST_F(Control, ABoundaryClearsTheLastText) {
  WorkerProbe::last_text(*worker) = "огонь";
  WorkerProbe::last_reason(*worker) = "x";
  // Set in advance so that the first control changes only `enabled`, and the second only the
  // generation.
  WorkerProbe::mode(*worker) = "ptt";
  apply(R"({"type": "control", "session": "s", "generation": 0, "enabled": true, "mode": "ptt"})");
  EXPECT_EQ(WorkerProbe::last_text(*worker), "огонь") << "enabling is no boundary";
  apply(R"({"type": "control", "session": "s", "generation": 1, "enabled": true, "mode": "ptt"})");
  EXPECT_EQ(WorkerProbe::last_text(*worker), "");
  EXPECT_EQ(WorkerProbe::last_reason(*worker), "");
}

TEST_F(Control, AReadingPassTakesThirtyObjectsFromTheGameOnly) {
  // This test goes through the real socket, so the peer needs the worker's port.
  peer.aim_at(worker->port());
  for (int i = 0; i < 35; ++i) peer.send(Json{{"n", i}});
  // Gives the datagrams time to arrive, so that the first pass is ended by its limit and not by an
  // empty socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<Json> first = WorkerProbe::read_pass(*worker);
  ASSERT_EQ(first.size(), 30u);
  // Order is kept, and the five beyond the limit stay on the socket for the next pass.
  EXPECT_EQ(first[29]["n"], 29);
  EXPECT_EQ(WorkerProbe::read_pass(*worker).size(), 5u);
  EXPECT_EQ(WorkerProbe::read_pass(*worker).size(), 0u);

  // Well-formed JSON that is too long: it must be dropped whole, not cut short and acted on.
  std::string big = R"({"type": "shutdown", "session": "s", "pad": ")" + std::string(20000, 'x') + R"("})";
  peer.send_raw(big);
  peer.send_from_other_port(Json{{"type", "shutdown"}, {"session", "s"}});
  peer.send_raw("[{}]");
  peer.send_raw("{\"a\": \"\xff\"}");
  // Leading spaces are valid JSON, so length alone decides: this one is exactly DATAGRAM_BYTES
  // long and is read, the next is one byte longer and is dropped.
  peer.send_raw(std::string(DATAGRAM_BYTES - 2, ' ') + "{}");
  peer.send_raw(std::string(DATAGRAM_BYTES - 1, ' ') + "{}");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(WorkerProbe::read_pass(*worker).size(), 1u) << "only the object that fits 16384 bytes";
}

SpellResult accepted(const std::string& word) {
  SpellResult r;
  r.kind = ResultKind::raw;
  r.accepted = true;
  // One word fills all three fields, so a test can look for it both in the recognition's text and
  // in the command's word.
  r.word = r.text = r.candidate = word;
  r.confidence_available = false;
  r.latency_ms = 300;
  r.latency_basis = SpellResult::RAW_LATENCY_BASIS;
  return r;
}

TEST_F(Control, EmitSendsACommandPerAcceptedResultWhileEnabled) {
  WorkerProbe::enabled(*worker) = true;
  worker->emit(ResultBatch{accepted("огонь"), accepted("вода"), accepted("молния")});
  std::vector<Json> out = sent();
  // Each result gives a recognition directly followed by its command, so result i sits at 2i and
  // 2i + 1; the third one is out[4] and out[5], with id 3.
  ASSERT_EQ(out.size(), 6u);
  const char* words[] = {"огонь", "вода", "молния"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out[2 * i]["type"], "recognition");
    EXPECT_EQ(out[2 * i]["text"], words[i]);
    EXPECT_EQ(out[2 * i + 1]["type"], "command");
    EXPECT_EQ(out[2 * i + 1]["id"], i + 1);
    EXPECT_EQ(out[2 * i + 1]["word"], words[i]);
    EXPECT_EQ(out[2 * i + 1]["recognized_at_ms"], 1700000000000);
  }
}

TEST_F(Control, EmitWhileDisabledOrRejectedSendsRecognitionOnly) {
  // Accepted, but the worker is still disabled, so no command follows and no id is used up.
  worker->emit(accepted("огонь"));
  SpellResult rejected;
  rejected.text = "привет";
  rejected.reason = SpellResult::REJECTED_REASON;
  WorkerProbe::enabled(*worker) = true;
  worker->emit(rejected);
  // An empty batch sends nothing and leaves the last text and reason of the rejected result in
  // place.
  worker->emit(ResultBatch{});
  std::vector<Json> out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["type"], "recognition");
  EXPECT_EQ(out[1]["type"], "recognition");
  EXPECT_EQ(out[1]["accepted"], false);
  EXPECT_EQ(out[1]["reason"], "Слова заклинаний не распознаны");
  EXPECT_EQ(WorkerProbe::command_id(*worker), 0);
  EXPECT_EQ(WorkerProbe::last_text(*worker), "привет");
  EXPECT_EQ(WorkerProbe::last_reason(*worker), "Слова заклинаний не распознаны");
}

TEST_F(Control, CommandIdsKeepCountingAcrossGenerations) {
  apply(R"({"type": "control", "session": "s", "generation": 0, "enabled": true, "mode": "ptt"})");
  for (int i = 0; i < 4; ++i) worker->emit(accepted("огонь"));
  apply(R"({"type": "control", "session": "s", "generation": 1, "enabled": true, "mode": "ptt"})");
  // Discards the datagrams of ids 1 to 4, so that the indices below count from the next result.
  sent();
  worker->emit(accepted("вода"));
  std::vector<Json> out = sent();
  ASSERT_EQ(out.size(), 2u);
  // The new generation cleared the last text but does not restart the ids: the game never sees one
  // id twice in a session.
  EXPECT_EQ(out[1]["id"], 5);
  EXPECT_EQ(out[1]["generation"], 1);
}

}  // namespace
}  // namespace voice
