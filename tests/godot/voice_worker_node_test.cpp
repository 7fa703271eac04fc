// The VoiceWorker node of clients/godot/addons/ in headless Godot 3, against
// the real worker with the synthetic model and the virtual microphone. Each
// case runs one scenario of tests/godot/project/scenarios/ and judges the
// signals that the node emitted, in the order of the scenario's marks.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iostream>

#include "godot_scene.h"

namespace voice::godot_tests {
namespace {

using Status = std::pair<std::string, std::string>;

// All four are compared as whole (state, message) pairs, since three of them share the state
// "disabled" and differ only in the message. A changed Russian text therefore fails these tests
// even when the state is right.
const Status DISABLED{"disabled", "Микрофон выключен"};
const Status LISTENING{"ready", "Слушаю"};
const Status WAITING_FOR_KEY{"disabled", "Удерживайте клавишу речи"};
const Status GAME_LOST{"disabled", "Связь с игрой потеряна — микрофон выключен"};

bool contains(const std::vector<Status>& statuses, const Status& wanted) {
  return std::find(statuses.begin(), statuses.end(), wanted) != statuses.end();
}

// Compares the state alone, for statuses whose message the test leaves open.
bool has_state(const std::vector<Status>& statuses, const std::string& state) {
  return std::any_of(statuses.begin(), statuses.end(), [&](const Status& s) { return s.first == state; });
}

class GodotNode : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes googletest skip the test body, so run() never meets the null
    // scene that this early return leaves behind.
    if (godot_program().empty()) GTEST_FAIL() << "godot3-server is not installed; scripts/setup installs it";
    scene = std::make_unique<GodotScene>();
  }

  // Hands the scenario to the scene and records the run time both as a test property and on the
  // console. When `timeout` runs out, Godot is killed and exit_status stays empty, which the
  // callers' comparisons with a number then report as a failure.
  GodotRun run(const std::string& scenario, double timeout = 30.0, const Watch& watch = {}) {
    GodotRun result = scene->run(scenario, timeout, watch);
    RecordProperty("seconds", std::to_string(result.seconds));
    std::cout << scenario << ": Godot ran " << result.seconds << " s\n";
    return result;
  }

  static std::string explain(const GodotRun& r) {
    // Keeps the end of a long output, where the last errors stand: of 10000 bytes, the text from
    // byte 6000 on is shown.
    std::string output = r.output.size() > 4000 ? r.output.substr(r.output.size() - 4000) : r.output;
    return "what the node said:\n" + r.events.transcript() + "Godot's output (end):\n" + output;
  }

  // Quitting the game shut the worker down: the node reported its orderly
  // exit while Godot quit, and no worker process outlived Godot.
  static void expect_orderly_quit(const GodotRun& r) {
    // An empty optional equals no number, so a Godot that had to be killed at the timeout fails
    // here as well.
    EXPECT_EQ(r.exit_status, 0) << explain(r);
    // Without a "quit" mark this is the log's size, the slice below holds nothing, and the count
    // of exits fails.
    const std::size_t quit = r.events.mark("quit");
    const auto exits = r.events.signals("worker_exited", quit);
    // Guards exits[0]. It returns from this helper only, not from the test that called it, which
    // is why the tests call the helper as their last step.
    ASSERT_EQ(exits.size(), 1u) << explain(r);
    EXPECT_EQ(exits[0].args, Json::array({0})) << explain(r);
    // An empty set has nothing left to wait for, so without this check the next one could pass
    // although no worker was ever seen.
    EXPECT_FALSE(r.workers.empty()) << "no voice-worker process was seen below Godot";
    EXPECT_TRUE(all_ended(r.descendants, 2.0)) << "a worker, or the shell that started it, outlived Godot";
  }

  // The worker could not load its model: its own message stays shown, and
  // Godot ended with everything it started.
  static void expect_model_failure_shown(const GodotRun& r, std::size_t from = 0) {
    // `from` skips what the log holds of an earlier, working model; by default the whole run is
    // judged.
    const auto statuses = r.events.statuses(from);
    ASSERT_FALSE(statuses.empty()) << explain(r);
    // The last status counts: the exit that follows the failed load must not replace the worker's
    // message with a general one about a stopped worker.
    EXPECT_EQ(statuses.back().first, "error") << explain(r);
    // rfind with position 0 tests for a prefix, so the details that the worker puts after the
    // colon may vary.
    EXPECT_EQ(statuses.back().second.rfind("Не удалось загрузить модель распознавания: ", 0), 0u)
        << "the worker's own message stays: " << statuses.back().second;
    EXPECT_EQ(r.exit_status, 0) << explain(r);
    EXPECT_TRUE(all_ended(r.descendants, 2.0));
  }

  std::unique_ptr<GodotScene> scene;
};

TEST_F(GodotNode, StartsDisabledEnablesRefreshesAndSwitchesDevicesAndKeepsListeningWhilePaused) {
  const GodotRun r = run("lifecycle");
  const EventLog& e = r.events;
  // Of the marks used below, "disable" is the last in the scenario's order. Checking it first
  // reports a scenario that broke off as such, and not as an unexpected empty slice further down.
  ASSERT_TRUE(e.has_mark("disable")) << explain(r);

  const auto starting = e.statuses(0, e.mark("enable"));
  ASSERT_FALSE(starting.empty()) << explain(r);
  // The first and the last status before enabling are fixed; what comes between them is left open.
  EXPECT_EQ(starting.front(), Status("loading", "Загрузка распознавания")) << explain(r);
  EXPECT_EQ(starting.back(), DISABLED) << explain(r);
  const auto devices = e.signals("devices_changed", 0, e.mark("enable"));
  ASSERT_FALSE(devices.empty()) << explain(r);
  // Takes the last report before enabling, so earlier ones may differ. The virtual microphone's
  // setup makes this list predictable, down to the ids and their order.
  EXPECT_EQ(devices.back().args[0], Json::parse(R"([{"id": 0, "name": "pulse"}, {"id": 1, "name": "default"}])"))
      << explain(r);

  const auto enabling = e.statuses(e.mark("enable"), e.mark("refresh"));
  EXPECT_TRUE(has_state(enabling, "opening")) << explain(r);
  ASSERT_FALSE(enabling.empty());
  EXPECT_EQ(enabling.back(), LISTENING) << explain(r);

  const auto refreshed = e.signals("devices_changed", e.mark("refresh"), e.mark("choose pulse"));
  ASSERT_EQ(refreshed.size(), 1u) << "one devices_changed per refresh, even when nothing changed\n" << explain(r);
  EXPECT_EQ(refreshed[0].args, devices.back().args);

  const auto switching = e.statuses(e.mark("choose pulse"), e.mark("choose missing"));
  // The first status must be "opening" and the last LISTENING, which a single status cannot
  // satisfy.
  ASSERT_GE(switching.size(), 2u) << explain(r);
  EXPECT_EQ(switching.front().first, "opening") << explain(r);
  EXPECT_EQ(switching.back(), LISTENING) << explain(r);

  const auto missing = e.statuses(e.mark("choose missing"), e.mark("choose default"));
  ASSERT_FALSE(missing.empty()) << explain(r);
  // A device that does not exist must give an error with some text. The wording is left open, and
  // the next step shows that choosing the default device recovers from it.
  EXPECT_EQ(missing.back().first, "error") << explain(r);
  EXPECT_FALSE(missing.back().second.empty());
  const auto back_to_default = e.statuses(e.mark("choose default"), e.mark("pause"));
  ASSERT_FALSE(back_to_default.empty()) << explain(r);
  EXPECT_EQ(back_to_default.back(), LISTENING) << explain(r);

  // Any status between the two marks fails, because a worker that stopped hearing from the game
  // would close the microphone and say so, as the watchdog scenario shows.
  EXPECT_TRUE(e.statuses(e.mark("pause"), e.mark("unpause")).empty())
      << "a paused tree must keep the worker's watchdog fed\n" << explain(r);

  const auto disabling = e.statuses(e.mark("disable"));
  ASSERT_FALSE(disabling.empty()) << explain(r);
  EXPECT_EQ(disabling.back(), DISABLED) << explain(r);
  EXPECT_TRUE(e.signals("command").empty());
  expect_orderly_quit(r);
}

TEST_F(GodotNode, ASpokenSpellWordArrivesAsOneCommand) {
  // While the word plays, another local process sends the node a command and
  // a status with the right session from another port: the node drops both.
  std::optional<WorkerCommandLine> started;
  // Copied out in the callback, because the ChildProcess is at hand only while Godot runs.
  pid_t godot_pid = 0;
  const GodotRun r = run("spoken_word", 30.0, [&](const EventLog& events, ChildProcess& godot, const std::set<pid_t>& workers) {
    // `started` doubles as the flag that the forged messages were sent, so they go out once, and
    // not before the word begins to play.
    if (started || !events.has_mark("speak fire")) return;
    // The set also holds processes that have ended and the worker's model check, so the loop goes
    // on until a live one yields a command line. If none does, `started` stays empty and the next
    // call, 50 ms later, tries again.
    for (pid_t pid : workers)
      if (!process_ended(pid) && (started = worker_command_line(pid))) break;
    if (!started) return;
    godot_pid = godot.pid();
    // The forged word differs from the spoken one. If the node let it through, the log would hold
    // a second command and the count below would be 2.
    const Json forged_command = {{"type", "command"}, {"id", 99}, {"word", "молния"}, {"recognized_at_ms", 0},
                                 {"latency_ms", 1}, {"confidence", 1.0}, {"session", started->session},
                                 {"generation", 0}};
    // An accepted forgery would show up as a status after the mark, where the test allows none.
    const Json forged_status = {{"type", "status"}, {"state", "error"}, {"message", "forged"}, {"level", 0.0},
                                {"devices", Json::array()}, {"last_text", ""}, {"last_reason", ""},
                                {"session", started->session}, {"generation", 0}};
    send_from_elsewhere(started->client_port, forged_command.dump());
    send_from_elsewhere(started->client_port, forged_status.dump());
  });
  // Without a worker's command line nothing was forged, and the checks that the node drops such
  // messages would prove nothing.
  ASSERT_TRUE(started) << explain(r);
  EXPECT_EQ(started->parent_pid, godot_pid) << "the worker's owner is the game";
  EXPECT_EQ(started->session.size(), 32u) << started->session;
  // The slice runs to the end of the log, so neither the speech nor the orderly quit may change
  // the status.
  EXPECT_TRUE(r.events.statuses(r.events.mark("speak fire")).empty()) << explain(r);

  const std::size_t spoken = r.events.mark("speak fire");
  // A missing mark would make the empty slice above pass for the wrong reason; this check rules
  // that out.
  ASSERT_LT(spoken, r.events.all().size()) << explain(r);

  const auto commands = r.events.signals("command", spoken);
  ASSERT_EQ(commands.size(), 1u) << explain(r);
  const Json& args = commands[0].args;  // word, id, confidence, latency_ms, confidence_available
  EXPECT_EQ(args[0], "огонь");
  // get<int> would also convert a floating-point number such as 1.0, so the type is checked before
  // the value.
  ASSERT_TRUE(args[1].is_number_integer()) << args;
  EXPECT_GE(args[1].get<int>(), 1);
  EXPECT_GE(args[2].get<double>(), 0.0);
  EXPECT_LE(args[2].get<double>(), 1.0);
  EXPECT_GT(args[3].get<double>(), 0.0);
  // The fast path has no confidence and sends 0.0 and false; the timed path a real one and true.
  ASSERT_TRUE(args[4].is_boolean()) << args;
  // The flag must agree with the number: 0.0 goes with false, and a value such as 0.9 with true.
  EXPECT_EQ(args[4].get<bool>(), args[2].get<double>() > 0.0) << args;

  // Recognitions whose first argument is not true are passed over, so others may stand in the log
  // beside the single accepted one.
  int accepted = 0;
  for (const Event& rec : r.events.signals("recognition", spoken))
    if (rec.args[0] == true) {
      ++accepted;
      EXPECT_EQ(rec.args[1], "огонь");
      EXPECT_EQ(rec.args[2], "");
    }
  EXPECT_EQ(accepted, 1) << explain(r);

  // Judges the peak, since the level is low again in the silence around the word.
  double loudest = 0.0;
  for (const Event& level : r.events.signals("level_changed", spoken))
    loudest = std::max(loudest, level.args[0].get<double>());
  EXPECT_GT(loudest, 0.05) << "the level follows the speech";
  expect_orderly_quit(r);
}

TEST_F(GodotNode, PushToTalkReportsTheWordHeldAtTheRelease) {
  const GodotRun r = run("push_to_talk");
  const EventLog& e = r.events;
  ASSERT_TRUE(e.has_mark("release")) << explain(r);
  EXPECT_TRUE(contains(e.statuses(0, e.mark("press")), WAITING_FOR_KEY)) << explain(r);
  EXPECT_EQ(e.statuses(e.mark("press"), e.mark("speak water_lightning")).back(), LISTENING) << explain(r);

  // The slice runs past the release to the end of the log, so "молния" may arrive on either side
  // of it. The order of the words and their number are fixed.
  EXPECT_EQ(e.command_words(e.mark("speak water_lightning")), (std::vector<std::string>{"вода", "молния"}))
      << explain(r);
  const auto released = e.statuses(e.mark("release"));
  ASSERT_FALSE(released.empty()) << explain(r);
  EXPECT_EQ(released.back(), WAITING_FOR_KEY) << explain(r);
  // Only prints the delays and judges nothing: a command at 5230 ms after a release at 5100 ms is
  // shown as 130 ms.
  for (const Event& c : e.signals("command", e.mark("release")))
    std::cout << "tail command " << c.args[0].get<std::string>() << " "
              << c.ms - e.all()[e.mark("release")].ms << " ms after the release\n";
  expect_orderly_quit(r);
}

TEST_F(GodotNode, ANewGenerationDropsTheWordItCutAndListensOn) {
  const GodotRun r = run("generation");
  const EventLog& e = r.events;
  ASSERT_TRUE(e.has_mark("restart")) << explain(r);
  // The script says "молния", pauses 1.2 s and says "вода". The slice begins before the restart,
  // so a command for the cut word fails the test whether it came before or after the new
  // generation.
  EXPECT_EQ(e.command_words(e.mark("speak lightning_water")), std::vector<std::string>{"вода"}) << explain(r);
  const auto reopening = e.statuses(e.mark("restart"));
  ASSERT_GE(reopening.size(), 2u) << explain(r);
  // Positions 0 and 1 are fixed, so no other status may come between reopening and listening.
  EXPECT_EQ(reopening[0].first, "opening") << explain(r);
  EXPECT_EQ(reopening[1], LISTENING) << explain(r);
  expect_orderly_quit(r);
}

TEST_F(GodotNode, WhenTheGameStallsTheWorkersWatchdogClosesTheMicrophoneAndTheNodeReopensIt) {
  const GodotRun r = run("watchdog");
  const EventLog& e = r.events;
  ASSERT_TRUE(e.has_mark("resume")) << explain(r);
  // The node reports the loss only once the game runs again; the log stays free of statuses during
  // the stall itself.
  EXPECT_TRUE(e.statuses(e.mark("stall"), e.mark("resume")).empty());
  const auto after = e.statuses(e.mark("resume"));
  const auto lost = std::find(after.begin(), after.end(), GAME_LOST);
  ASSERT_NE(lost, after.end()) << explain(r);
  // Searches from the loss onwards, so a LISTENING reported before it does not count as a
  // recovery.
  EXPECT_NE(std::find(lost, after.end(), LISTENING), after.end()) << "listening again after the stall\n" << explain(r);
  expect_orderly_quit(r);
}

TEST_F(GodotNode, KillingGodotLeavesNoWorkerBehind) {
  bool killed = false;
  const GodotRun r = run("kill_godot", 30.0, [&](const EventLog& events, ChildProcess& godot, const std::set<pid_t>&) {
    if (!killed && events.has_mark("listening")) {
      // SIGKILL cannot be handled, so the node gets no chance to shut its worker down and the
      // worker has to end without being told.
      godot.signal(SIGKILL);
      killed = true;
    }
  });
  ASSERT_TRUE(killed) << explain(r);
  // A death by signal is given as 128 plus the signal's number, here 128 + 9 = 137. The orderly
  // quit is not checked, as a killed Godot cannot log its worker's exit.
  EXPECT_EQ(r.exit_status, 128 + SIGKILL);
  ASSERT_FALSE(r.workers.empty()) << explain(r);
  EXPECT_TRUE(all_ended(r.descendants, 3.0)) << "the worker, or the shell that started it, outlived the killed game";
}

TEST_F(GodotNode, AWorkerThatDiesIsReportedWithItsSignalAndRestartStartsANewOne) {
  std::set<pid_t> killed;
  const GodotRun r = run("worker_killed", 30.0, [&](const EventLog& events, ChildProcess&, const std::set<pid_t>& workers) {
    // Once a worker has been killed the set is not empty, which spares the one that the scenario
    // starts afterwards.
    if (!killed.empty() || !events.has_mark("listening")) return;
    for (pid_t pid : workers)
      if (!process_ended(pid)) ::kill(pid, SIGKILL), killed.insert(pid);
  });
  const EventLog& e = r.events;
  // Exactly one worker may be alive at the "listening" mark; a model check still running, or a
  // second worker, would make it two.
  ASSERT_EQ(killed.size(), 1u) << explain(r);
  const auto exits = e.signals("worker_exited", e.mark("listening"), e.mark("restart"));
  ASSERT_EQ(exits.size(), 1u) << explain(r);
  EXPECT_EQ(exits[0].args, Json::array({128 + SIGKILL})) << explain(r);
  const auto died = e.statuses(e.mark("listening"), e.mark("restart"));
  ASSERT_FALSE(died.empty()) << explain(r);
  // The code in the player's message is the same 128 + 9 = 137 that worker_exited carries.
  EXPECT_EQ(died.back(), Status("error", "Распознавание речи остановилось (код 137)")) << explain(r);

  const auto restarted = e.statuses(e.mark("restart"));
  ASSERT_FALSE(restarted.empty()) << explain(r);
  EXPECT_EQ(restarted.back(), LISTENING) << "the new worker is enabled as the old one was\n" << explain(r);
  expect_orderly_quit(r);
}

#if VOICE_WORKER_TEST_FAULTS
TEST_F(GodotNode, AWorkerThatCrashesLeavesItsCrashReportInPushError) {
  const GodotRun r = run("worker_crashed");
  const EventLog& e = r.events;
  const auto exits = e.signals("worker_exited", e.mark("enable"));
  ASSERT_EQ(exits.size(), 1u) << explain(r);
  // 128 + 11 = 139, the status that also appears in the player's message and in the push_error
  // text below.
  EXPECT_EQ(exits[0].args, Json::array({128 + SIGSEGV})) << explain(r);
  const auto statuses = e.statuses(e.mark("enable"));
  ASSERT_FALSE(statuses.empty()) << explain(r);
  EXPECT_EQ(statuses.back(), Status("error", "Распознавание речи остановилось (код 139)")) << explain(r);
  // Godot prints push_error's text as it is, line breaks included.
  const std::size_t error = r.output.find(
      "VoiceWorker: the worker died by signal 11 (status 139); its last words:\n"
      "--- voice-worker crash report ---\n"
      "signal: SIGSEGV (11), address 0x10 (address not mapped)\n"
      "thread: voice-worker (tid ");
  ASSERT_NE(error, std::string::npos) << explain(r);
  // Starts at the report's beginning, so the end marker found belongs to this report.
  const std::size_t end = r.output.find("--- end of crash report ---", error);
  ASSERT_NE(end, std::string::npos) << explain(r);
  // Cut to the report alone, so that a match elsewhere in Godot's output does not count. The
  // leading line breaks in the strings below require each heading to start a line.
  const std::string report = r.output.substr(error, end - error);
  for (const char* expected : {"\nversion: ", "\nmodel: ", "\nbacktrace:\n", "drain_audio"}) {
    EXPECT_NE(report.find(expected), std::string::npos) << expected << "\n" << report;
  }
  EXPECT_EQ(r.exit_status, 0) << explain(r);
}
#endif

// The game connects in its _ready, after the node entered the tree and failed
// to start the worker: the node's signals still reach it.
TEST_F(GodotNode, AMissingWorkerIsReportedToTheGamesReadyConnectionAndTheGameRunsOn) {
  const GodotRun r = run("missing_worker");
  const EventLog& e = r.events;
  const auto statuses = e.statuses();
  // Counts over the whole run: the failed start gives one status and nothing follows it.
  ASSERT_EQ(statuses.size(), 1u) << explain(r);
  EXPECT_EQ(statuses[0].first, "error");
  EXPECT_NE(statuses[0].second.find("no-such-worker"), std::string::npos) << statuses[0].second;
  const auto exits = e.signals("worker_exited");
  ASSERT_EQ(exits.size(), 1u) << explain(r);
  // -1 stands for a worker that never started, unlike the statuses of 0 and above that a real
  // process leaves.
  EXPECT_EQ(exits[0].args, Json::array({-1}));
  EXPECT_TRUE(e.has_mark("still running")) << explain(r);
  EXPECT_EQ(r.exit_status, 0) << explain(r);
  EXPECT_TRUE(r.workers.empty());
  // The developer's side of it is English; the player's message stays Russian.
  EXPECT_NE(r.output.find("VoiceWorker: no worker program at "), std::string::npos) << r.output;
}

TEST_F(GodotNode, PropertiesActAsGodotProperties) {
  const GodotRun r = run("properties", 40.0);
  const EventLog& e = r.events;
  ASSERT_TRUE(e.has_mark("new model_path")) << explain(r);

  // ptt was written while the node did not process: had the write sent no
  // control, the worker could only answer in a later frame than the first one
  // that processes again.
  const std::size_t again = e.mark("processing again");
  bool answered = false;
  // Reads the signals themselves, because statuses() drops the frame number. The answer must carry
  // the same frame as the "processing again" mark and a state other than "disabled".
  for (const Event& status : e.signals("status_changed", again))
    answered = answered || (status.frame == e.all()[again].frame && status.args[0] != "disabled");
  EXPECT_TRUE(answered) << "writing ptt must tell the worker at once\n" << explain(r);
  const auto pressed = e.statuses(again, e.mark("reports written"));
  ASSERT_FALSE(pressed.empty()) << explain(r);
  EXPECT_EQ(pressed.back(), LISTENING) << explain(r);

  // The scenario leaves an "overwritten: " mark when a write to a read-only property took effect,
  // so no mark in the whole log may begin that way.
  for (const Event& event : e.all())
    EXPECT_NE(event.mark.rfind("overwritten: ", 0), 0u) << "a read-only report was written: " << event.mark;

  const auto exits = e.signals("worker_exited", e.mark("new model_path"));
  // Changing model_path replaces the worker, so two exits follow the mark. The orderly quit is not
  // checked here, since the last worker ends with status 2 and not 0.
  ASSERT_EQ(exits.size(), 2u) << explain(r);
  EXPECT_EQ(exits[0].args, Json::array({0})) << "the old worker is shut down";
  EXPECT_EQ(exits[1].args, Json::array({2})) << "the new one cannot load the new model";
  expect_model_failure_shown(r, e.mark("new model_path"));
}

TEST_F(GodotNode, ASecondNodeStartsNoWorkerSoASpokenWordIsOneCommand) {
  const GodotRun r = run("two_nodes");
  const EventLog& e = r.events;
  ASSERT_TRUE(e.has_mark("speak fire")) << explain(r);
  EXPECT_EQ(e.command_words(e.mark("speak fire")), std::vector<std::string>{"огонь"}) << explain(r);
  // The second node's signals are logged under names that begin with "second ", which keeps them
  // out of the first node's counts, including those of the orderly quit.
  const auto second = e.signals("second status_changed");
  ASSERT_EQ(second.size(), 1u) << explain(r);
  EXPECT_EQ(second[0].args, Json::array({"error", "Распознавание речи уже запущено"}));
  const auto second_exits = e.signals("second worker_exited");
  ASSERT_EQ(second_exits.size(), 1u) << explain(r);
  // The same -1 as for a missing program: this node has no worker process of its own.
  EXPECT_EQ(second_exits[0].args, Json::array({-1}));
  EXPECT_TRUE(e.signals("second command").empty()) << explain(r);
  EXPECT_NE(r.output.find("VoiceWorker: another VoiceWorker node ("), std::string::npos) << r.output;
  expect_orderly_quit(r);
}

TEST_F(GodotNode, AFailedStartUpIsReportedWithTheWorkersMessageAndStatus) {
  const GodotRun r = run("failed_startup");
  const EventLog& e = r.events;
  const auto exits = e.signals("worker_exited");
  ASSERT_EQ(exits.size(), 1u) << explain(r);
  // Status 2 is how the worker ends when it cannot load its model, as after a change of
  // model_path.
  EXPECT_EQ(exits[0].args, Json::array({2}));
  expect_model_failure_shown(r);
}

TEST_F(GodotNode, TheDemoShowsTheStateInReadableTextAndLightsTheSpokenSpell) {
  const GodotRun r = run("demo");
  const EventLog& e = r.events;
  ASSERT_TRUE(e.has_mark("speak fire")) << explain(r);
  EXPECT_EQ(e.statuses(e.mark("switch on")).back(), LISTENING) << explain(r);
  EXPECT_EQ(e.command_words(e.mark("speak fire")), std::vector<std::string>{"огонь"}) << explain(r);
  // The scenario reports as marks what the demo displays, so this checks the text on screen and
  // not just the signal behind it.
  EXPECT_TRUE(e.has_mark("shown: Состояние: ready | Слушаю")) << explain(r);
  EXPECT_TRUE(e.has_mark("lit: огонь")) << explain(r);
  // Godot 3's own font has no Cyrillic glyphs: without the demo's font these
  // texts are blank space.
  std::size_t checked = 0;
  for (const Event& event : e.all()) {
    EXPECT_NE(event.mark.rfind("unreadable: ", 0), 0u) << event.mark;
    // The prefix is 15 characters long, so "texts checked: 23" gives 23. Without such a mark
    // `checked` stays 0 and the check after the loop fails, so the search for unreadable texts
    // cannot pass by never having run.
    if (event.mark.rfind("texts checked: ", 0) == 0) checked = std::stoul(event.mark.substr(15));
  }
  EXPECT_GE(checked, 20u) << "the state, message, buttons, devices and the eight spells\n" << explain(r);
  // An error in a script does not by itself make Godot exit with a failure, so its output is
  // searched too.
  EXPECT_EQ(r.output.find("SCRIPT ERROR"), std::string::npos) << r.output;
  expect_orderly_quit(r);
}

}  // namespace
}  // namespace voice::godot_tests
