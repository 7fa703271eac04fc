// voice-console: its protocol side as pure functions, then the program itself
// through pipes (against a scripted stand-in worker whose socket the test
// plays) and under a pseudo-terminal against the real worker.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/no_microphone.h"
#include "support/plain_console.h"
#include "support/virtual_microphone.h"
#include "tools/synthetic_speech/synthetic_speech.h"
#include "tools/voice_console/console.h"
#include "tools/voice_console/screen.h"
#include "worker/crash_report.h"
#include "worker/program_run.h"

// Feeds JSON datagrams and key presses into a ConsoleState and compares the lines, wanted state,
// log and rendered screen that come out; the later tests then start the built program and watch it
// from outside. In the piped tests with StandInWorker, the console announces its client port and
// the worker's process id, and the script's recorded arguments reveal the session. A test needs
// both port and session before it can send a status the console accepts, and the console must have
// heard a status before it can send datagrams back. ScreenConsole instead gathers raw terminal
// output, which its tests search as one growing string.
extern char** environ;

namespace voice::console {
namespace {

namespace fs = std::filesystem;

// Carries the fixed session "s1". The pure tests hand the result straight to apply_datagram, while
// StandInWorker::send overwrites the session with the one the running console chose.
Json status_datagram(const std::string& state, const std::string& message, double level = 0.0,
                     Json devices = Json::array(), const std::string& last_text = "") {
  Json status;
  status["type"] = "status";
  status["state"] = state;
  status["message"] = message;
  status["level"] = level;
  status["devices"] = std::move(devices);
  status["last_text"] = last_text;
  status["last_reason"] = "";
  status["session"] = "s1";
  status["generation"] = 0;
  return status;
}

// The ids 1 and 3 leave a gap on purpose of the checks: a step that used list positions instead of
// ids would give 2 after 1 and fail the key tests.
Json two_devices() { return Json::parse(R"([{"id": 1, "name": "pulse"}, {"id": 3, "name": "default"}])"); }

// The worker's own bytes for a raw and a timed command and a rejection.
const char* const RAW_COMMAND =
    R"({"type": "command", "id": 1, "word": "огонь", "recognized_at_ms": 1700000000000, "latency_ms": 260,)"
    R"( "confidence": 0.0, "latency_basis": "hypothesis stability; not acoustic word-end",)"
    R"( "confidence_available": false, "session": "s1", "generation": 0})";
// The latency_basis text decides the path shown: this one gives path=timed, while the "hypothesis
// stability" text of the raw command gives path=raw. The fractional latency 312.46 has to reach
// the console's line unrounded.
const char* const TIMED_COMMAND =
    R"({"type": "command", "id": 2, "word": "вода", "recognized_at_ms": 1700000000100, "latency_ms": 312.46,)"
    R"( "confidence": 0.87, "latency_basis": "acoustic word-end estimate", "confidence_available": true,)"
    R"( "session": "s1", "generation": 0})";
const char* const REJECTED =
    R"({"type": "recognition", "accepted": false, "text": "дом кот", "reason": "Слова заклинаний не распознаны",)"
    R"( "confidence": 0.0, "session": "s1", "generation": 0})";

// ---------------------------------------------------------------- pure side

TEST(VoiceConsoleProtocol, ControlCarriesTheWholeWantedStateAndTheSession) {
  Wanted wanted;
  // The exact bytes are compared, so key order and spacing count too. A default Wanted has no
  // device, which is written as null rather than left out.
  EXPECT_EQ(write_json(control_datagram(wanted, "abc")),
            R"({"type": "control", "session": "abc", "generation": 0, "enabled": false, "mode": "continuous", )"
            R"("ptt": false, "device": null})");
  // The braces fill Wanted in the order enabled, mode, ptt, device, generation, so 3 comes out as
  // the device and 7 as the generation.
  wanted = {true, "ptt", true, 3, 7};
  EXPECT_EQ(write_json(control_datagram(wanted, "abc")),
            R"({"type": "control", "session": "abc", "generation": 7, "enabled": true, "mode": "ptt", )"
            R"("ptt": true, "device": 3})");
  EXPECT_EQ(write_json(request_datagram("shutdown", "abc")), R"({"type": "shutdown", "session": "abc"})");
  EXPECT_EQ(write_json(request_datagram("refresh_devices", "abc")), R"({"type": "refresh_devices", "session": "abc"})");
}

TEST(VoiceConsoleProtocol, TakesOnlyObjectsOfItsOwnSession) {
  struct Case {
    std::string bytes;
    bool taken;
  };
  // Besides a foreign session, these must be refused: a missing session, a session that is a
  // number, an array around the object, JSON cut off before its closing brace, a byte that is not
  // valid UTF-8, and no bytes at all.
  const Case cases[] = {
      {R"({"type": "status", "session": "s1"})", true},
      {R"({"type": "status", "session": "s2"})", false},
      {R"({"type": "status"})", false},
      {R"({"type": "status", "session": 1})", false},
      {R"([{"session": "s1"}])", false},
      {R"({"type": "status", "session": "s1")", false},
      {"{\"session\": \"s1\", \"x\": \"\xff\"}", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_datagram(c.bytes, "s1").has_value(), c.taken) << c.bytes;
}

TEST(VoiceConsoleProtocol, StatusLinesOnlyWhenStateOrMessageChange) {
  // One state runs through all the steps, so each status is judged against the one before it.
  // Reordering the steps changes the expected lines.
  ConsoleState state;
  struct Step {
    Json status;
    std::vector<std::string> lines;
  };
  // The first status has an empty device list, which equals the initial one, so no devices line
  // appears until the third step brings two. The last step keeps the state "ready" and changes
  // only the message, which is enough for a new status line.
  const Step steps[] = {
      {status_datagram("loading", "Загрузка распознавания"), {"status loading Загрузка распознавания level=0.00"}},
      {status_datagram("loading", "Загрузка распознавания"), {}},
      {status_datagram("disabled", "Микрофон выключен", 0.0, two_devices()),
       {"status disabled Микрофон выключен level=0.00",
        R"(devices [{"id": 1, "name": "pulse"}, {"id": 3, "name": "default"}])"}},
      {status_datagram("ready", "Слушаю", 0.125, two_devices()), {"status ready Слушаю level=0.12"}},
      // The level alone is a heartbeat, not an event.
      {status_datagram("ready", "Слушаю", 0.5, two_devices(), "огонь"), {}},
      {status_datagram("ready", "Звук потерян", 0.5, two_devices()), {"status ready Звук потерян level=0.50"}},
  };
  for (const Step& step : steps) EXPECT_EQ(apply_datagram(state, step.status), step.lines) << step.status;
  EXPECT_EQ(state.report.state, "ready");
  // The fifth step printed nothing, yet its level must still be stored: the screen draws its bar
  // from the report, not from the printed lines.
  EXPECT_EQ(state.report.level, 0.5);
  EXPECT_EQ(state.report.devices, (std::vector<InputDevice>{{1, "pulse"}, {3, "default"}}));
}

TEST(VoiceConsoleProtocol, ModelFailureGivesTheFetchHintOnce) {
  // The worker's default folder is where scripts/fetch-model puts the model; a
  // folder the user named with --model is theirs to mend.
  struct Case {
    // True stands for a folder named with --model. `never` holds words that belong to the other
    // case's hint, so the two texts cannot be swapped unnoticed.
    bool given;
    std::vector<std::string> says;
    std::string never;
  };
  const Case cases[] = {
      {false, {"/opt/m", "Fetch it with scripts/fetch-model (vosk-model-small-ru-0.22 into models/)"}, "--model"},
      {true, {"/opt/m (given with --model)", "must hold a Vosk model", "without --model", "scripts/fetch-model"},
       "Fetch it"},
  };
  for (const Case& c : cases) {
    // A fresh state for each case, because the hint comes once per state and a shared one would
    // leave the second case without it.
    ConsoleState state;
    state.model_path = "/opt/m";
    state.model_given = c.given;
    Json error = status_datagram("error", std::string(MODEL_FAILURE) + ": Failed to create a model");
    auto lines = apply_datagram(state, error);
    // Must stop the test on failure, since lines[1] is read below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "status error Не удалось загрузить модель распознавания: Failed to create a model level=0.00");
    EXPECT_EQ(lines[1].rfind("hint ", 0), 0u);
    for (const auto& part : c.says) EXPECT_NE(lines[1].find(part), std::string::npos) << lines[1] << "\nlacks " << part;
    EXPECT_EQ(lines[1].find(c.never), std::string::npos) << lines[1];
    // The same error again adds neither a status line nor a second hint.
    EXPECT_TRUE(apply_datagram(state, error).empty());
  }

  // The state is "error" here as well, but the message is not the model failure. The hint
  // therefore hangs on the message, and a missing microphone must not send the user to fetch a
  // model.
  ConsoleState microphone;
  const auto lines = apply_datagram(microphone, status_datagram("error", "Микрофон недоступен: Микрофон не найден"));
  EXPECT_EQ(lines, std::vector<std::string>{"status error Микрофон недоступен: Микрофон не найден level=0.00"});
  EXPECT_TRUE(microphone.hint.empty());
}

TEST(VoiceConsoleProtocol, CommandsAndRejectionsGoToTheLog) {
  // Shared by the cases so that the log builds up; the size checked below depends on it.
  ConsoleState state;
  struct Case {
    const char* datagram;
    std::vector<std::string> lines;
  };
  // Fields absent from a command are shown as "?", and a missing latency_basis counts as timed, so
  // an incomplete command still gives a line instead of failing.
  const Case cases[] = {
      {RAW_COMMAND, {"command огонь id=1 latency_ms=260 confidence=0.0 path=raw"}},
      {TIMED_COMMAND, {"command вода id=2 latency_ms=312.46 confidence=0.87 path=timed"}},
      {REJECTED, {"rejected дом кот"}},
      // An accepted recognition comes with its command; alone it is no event.
      {R"({"type": "recognition", "accepted": true, "text": "огонь", "session": "s1"})", {}},
      {R"({"type": "command", "word": "огонь", "session": "s1"})",
       {"command огонь id=? latency_ms=? confidence=? path=timed"}},
      {R"({"type": "surprise", "session": "s1"})", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(apply_datagram(state, Json::parse(c.datagram)), c.lines) << c.datagram;
  // Four of the six datagrams gave a line: two full commands, the rejection and the incomplete
  // command. The rejection was third, hence index 2.
  ASSERT_EQ(state.log.size(), 4u);
  EXPECT_EQ(state.log[2], "rejected дом кот");

  // With the 4 entries already there, 304 have been offered by the end, and the log must hold
  // exactly LOG_LIMIT of them.
  for (int i = 0; i < 300; ++i) apply_datagram(state, Json::parse(REJECTED));
  EXPECT_EQ(state.log.size(), LOG_LIMIT);
}

TEST(VoiceConsoleKeys, StepThroughTheWantedState) {
  ConsoleState state;
  // Gives the state its device list, without which the n and p steps below would have nothing to
  // step through.
  apply_datagram(state, status_datagram("disabled", "Микрофон выключен", 0.0, two_devices()));
  struct Step {
    char key;
    KeyAction action;
    Wanted after;
  };
  // The devices form a ring with the default input as one of its places: n goes default, 1, 3,
  // default, and p from the default goes back to 3. The generation only grows, by one for each g,
  // and switching the mode leaves device and generation alone.
  const Step steps[] = {
      {'e', KeyAction::control, {true, "continuous", false, std::nullopt, 0}},
      {' ', KeyAction::none, {true, "continuous", false, std::nullopt, 0}},  // no key to hold here
      {'m', KeyAction::control, {true, "ptt", false, std::nullopt, 0}},
      {' ', KeyAction::control, {true, "ptt", true, std::nullopt, 0}},
      {' ', KeyAction::control, {true, "ptt", false, std::nullopt, 0}},
      {' ', KeyAction::control, {true, "ptt", true, std::nullopt, 0}},
      {'e', KeyAction::control, {false, "ptt", false, std::nullopt, 0}},  // disabling lets go of the key
      {'n', KeyAction::control, {false, "ptt", false, 1, 0}},
      {'n', KeyAction::control, {false, "ptt", false, 3, 0}},
      {'n', KeyAction::control, {false, "ptt", false, std::nullopt, 0}},
      {'p', KeyAction::control, {false, "ptt", false, 3, 0}},
      {'g', KeyAction::control, {false, "ptt", false, 3, 1}},
      {'g', KeyAction::control, {false, "ptt", false, 3, 2}},
      {'m', KeyAction::control, {false, "continuous", false, 3, 2}},
      {'r', KeyAction::refresh, {false, "continuous", false, 3, 2}},
      {'x', KeyAction::unknown, {false, "continuous", false, 3, 2}},
      {'s', KeyAction::unknown, {false, "continuous", false, 3, 2}},  // speaks only in the demo
      {'\x1b', KeyAction::unknown, {false, "continuous", false, 3, 2}},
      {'\r', KeyAction::none, {false, "continuous", false, 3, 2}},
      {'q', KeyAction::quit, {false, "continuous", false, 3, 2}},
      {'\x03', KeyAction::quit, {false, "continuous", false, 3, 2}},
  };
  // Several keys occur more than once, so a failure is located by its step number and not by its
  // key.
  int index = 0;
  for (const Step& step : steps) {
    EXPECT_EQ(apply_key(state, step.key), step.action) << "step " << index;
    // Comparing the printed lines covers all five fields of Wanted, because control_line writes
    // each of them, and makes a mismatch readable.
    EXPECT_EQ(control_line(state.wanted), control_line(step.after)) << "step " << index;
    ++index;
  }
}

// A refresh answers even when nothing changed: the next status shows the list
// (and the screen's log notes it), as a changed list always does.
TEST(VoiceConsoleKeys, ARefreshShowsTheDeviceListOnce) {
  ConsoleState state;
  const Json status = status_datagram("disabled", "Микрофон выключен", 0.0, two_devices());
  apply_datagram(state, status);
  // Shows that a repeated status is silent by itself, so the list that appears after r can only be
  // due to the refresh.
  EXPECT_TRUE(apply_datagram(state, status).empty());
  const std::string list = R"(devices [{"id": 1, "name": "pulse"}, {"id": 3, "name": "default"}])";
  EXPECT_EQ(apply_key(state, 'r'), KeyAction::refresh);
  EXPECT_EQ(apply_datagram(state, status), std::vector<std::string>{list});
  ASSERT_FALSE(state.log.empty());
  EXPECT_EQ(state.log.back(), "refreshed " + list);
  // The request is used up by the first status that answers it; otherwise the heartbeat statuses
  // that follow would print the list again and again.
  EXPECT_TRUE(apply_datagram(state, status).empty());
}

TEST(VoiceConsoleKeys, UnknownKeysAreNamedWithTheKeysThatWork) {
  EXPECT_EQ(unknown_key_line("x"), "unknown key \"x\"; keys: " + std::string(KEYS_HELP));
  // An arrow key's escape sequence must not move the cursor of a terminal.
  EXPECT_EQ(unknown_key_line("\x1b[A").rfind("unknown key \"\\x1b[A\"", 0), 0u) << unknown_key_line("\x1b[A");
}

TEST(VoiceConsoleKeys, ADeviceThatLeftTheListStepsFromTheDefault) {
  ConsoleState state;
  // No listed device has id 9, so n starts from the default and lands on the first device, id 1.
  state.wanted.device = 9;
  apply_datagram(state, status_datagram("disabled", "Микрофон выключен", 0.0, two_devices()));
  apply_key(state, 'n');
  EXPECT_EQ(state.wanted.device, 1);
  // With no devices known the ring holds the default alone, and n stays there.
  ConsoleState empty;
  apply_key(empty, 'n');
  EXPECT_EQ(empty.wanted.device, std::nullopt);
}

TEST(VoiceConsoleKeys, PlainLinesNameKeys) {
  // Blanks and a carriage return around a key are dropped, but a line that is just one blank must
  // survive as the space key. Lines that are neither one character nor the word "space" name no
  // key.
  const std::pair<std::string, std::optional<char>> cases[] = {
      {"e", 'e'}, {"q\r", 'q'}, {" g ", 'g'}, {"space", ' '}, {" ", ' '}, {"", std::nullopt}, {"ee", std::nullopt},
  };
  for (const auto& [line, key] : cases) EXPECT_EQ(key_of_line(line), key) << "[" << line << "]";
}

TEST(VoiceConsoleText, LinesForThePlainOutput) {
  EXPECT_EQ(control_line({true, "ptt", true, 2, 5}), "control enabled=true mode=ptt ptt=true device=2 generation=5");
  // Both 0.125 and 0.375 are exact in binary and lie midway between two hundredths. They go to the
  // even digit, so one is rounded down to 0.12 and the other up to 0.38.
  EXPECT_EQ(level_text(0.125), "0.12");
  EXPECT_EQ(level_text(0.375), "0.38");
  EXPECT_EQ(level_text(1.0), "1.00");
  EXPECT_EQ(command_path("hypothesis stability; not acoustic word-end"), "raw");
  EXPECT_EQ(command_path("acoustic word-end estimate"), "timed");
  // These are raw wait statuses: an exit code sits in the second byte, so 2 << 8 means "exited
  // with 2", while a bare signal number means "killed by it". For a signal, exit_code follows the
  // shell's habit of 128 + n, here 128 + 9 = 137.
  EXPECT_EQ(exit_text(2 << 8), "status 2");
  EXPECT_EQ(exit_code(2 << 8), 2);
  EXPECT_EQ(exit_text(SIGKILL), "signal 9");
  EXPECT_EQ(exit_code(SIGKILL), 137);
}

TEST(VoiceConsoleScreen, ShowsEverythingTheWorkerReports) {
  ConsoleState state;
  state.worker_pid = 4242;
  state.client_port = 50000;
  state.worker_port = 50001;
  state.wanted = {true, "ptt", true, 3, 2};
  apply_datagram(state, status_datagram("ready", "Слушаю", 0.5, two_devices(), "огонь"));
  apply_datagram(state, Json::parse(RAW_COMMAND));
  apply_datagram(state, Json::parse(REJECTED));

  // Wide and tall enough for the expected texts to appear without being cut.
  auto lines = render_screen(state, 200, 30);
  std::string screen;
  for (const auto& line : lines) screen += line + "\n";
  // A level of 0.5 fills half of the bar's 30 cells. The wanted device 3 carries the ">" mark,
  // while device 1 and the default input keep blanks in its place.
  for (const char* expected : {"worker pid 4242", "port 50000 <-> 50001", "State    ready: Слушаю",
                               "[###############---------------] 0.50", "push-to-talk: TALKING", "device 3",
                               "generation 2", "Heard    огонь", "    1  pulse\n", "  > 3  default\n",
                               "    default input\n", "command огонь id=1 latency_ms=260 confidence=0.0 path=raw",
                               "rejected дом кот", "a terminal cannot see key releases", "q quit"}) {
    EXPECT_NE(screen.find(expected), std::string::npos) << expected << "\n" << screen;
  }
  // The result has exactly as many lines as the terminal has rows, even when the content needs
  // fewer.
  EXPECT_EQ(lines.size(), 30u);
}

TEST(VoiceConsoleScreen, FitsTheTerminal) {
  ConsoleState state;
  // More entries than 24 rows can show, so the renderer has to choose which to drop.
  for (int i = 0; i < 50; ++i) add_log(state, "entry " + std::to_string(i));
  state.worker_exit = "status 2";
  for (int width : {80, 40}) {
    auto lines = render_screen(state, width, 24);
    ASSERT_EQ(lines.size(), 24u);
    std::string all;
    for (const auto& line : lines) {
      // size() counts bytes, not columns. The bound works because this state holds only ASCII
      // text; Cyrillic takes two bytes a letter in UTF-8 and would break it without being too
      // wide.
      EXPECT_LE(line.size(), static_cast<std::size_t>(width)) << line;
      all += line + "\n";
    }
    // The newest entries stay in sight right above the keys, which wrap whole.
    auto keys = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("Keys"); });
    // Must stop the test on failure, because the next check reads the line before this one.
    ASSERT_NE(keys, lines.end()) << all;
    EXPECT_EQ(*(keys - 1), "  entry 49") << all;
    for (const char* expected : {"Worker   exited with", "q quit", "n/p device", "releases).\n"}) {
      EXPECT_NE(all.find(expected), std::string::npos) << expected << "\n" << all;
    }
  }

  EXPECT_EQ(render_screen(state, 80, 5).size(), 5u);
  // The width counts characters, not bytes: 3 keeps three Cyrillic letters, which are six bytes,
  // and never cuts one in half.
  EXPECT_EQ(fit("Слушаю", 3), "Слу");
  // Control characters, here an escape and a newline, become "?", so text from outside cannot
  // clear the screen or shift its lines. The "[2J" that is left is harmless as plain text.
  EXPECT_EQ(fit("a\x1b[2Jb\n", 80), "a?[2Jb?");
  // Levels outside 0 to 1 are clamped, so the bar keeps its width of 4 cells.
  EXPECT_EQ(level_bar(2.0, 4), "[####]");
  EXPECT_EQ(level_bar(-1.0, 4), "[----]");
  // The frame starts from the top left corner and clears the rest of each line as it goes, then
  // everything below. No line break follows the last line, since one on the bottom row would
  // scroll the terminal.
  EXPECT_EQ(screen_frame({"a", "b"}), "\x1b[Ha\x1b[K\r\nb\x1b[K\x1b[J");
}

// The worker's standard error: a crash report is kept whole, whatever came
// before or after it, and takes the log's place on the screen.
TEST(VoiceConsoleScreen, ACrashReportOfTheWorkerIsKeptWholeAndShownFirst) {
  const std::vector<std::string> report = {std::string(CRASH_REPORT_BEGIN), "signal: SIGSEGV (11), address 0x10",
                                           "thread: voice-worker (tid 7)", "backtrace:", "voice-worker(+0x1)[0x2]",
                                           std::string(CRASH_REPORT_END)};
  ConsoleState state;
  add_log(state, "command огонь id=1");
  // The result tells whether the line belongs to a report. Lines before the begin mark and after
  // the end mark give false, while both marks themselves are part of the report and give true.
  EXPECT_FALSE(take_worker_error_line(state, "ALSA lib pcm.c: unknown PCM"));
  for (const std::string& line : report) EXPECT_TRUE(take_worker_error_line(state, line)) << line;
  EXPECT_FALSE(take_worker_error_line(state, "after the report"));
  EXPECT_EQ(state.crash_report, report);

  state.worker_exit = "signal 11";
  std::string screen;
  for (const auto& line : render_screen(state, 120, 30)) screen += line + "\n";
  EXPECT_NE(screen.find("Worker   exited with signal 11"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Crash report of the worker"), std::string::npos) << screen;
  for (const std::string& line : report) EXPECT_NE(screen.find("  " + line + "\n"), std::string::npos) << line;
  // The report takes the log's room, so the earlier command must not be drawn.
  EXPECT_EQ(screen.find("command огонь"), std::string::npos) << screen;
  // On a short terminal the report's start stays in sight.
  screen.clear();
  // 17 rows are too few for everything, so the report may be cut at its end but not at its start,
  // where the signal is named.
  for (const auto& line : render_screen(state, 120, 17)) screen += line + "\n";
  EXPECT_NE(screen.find(report[1]), std::string::npos) << screen;

  // A second report replaces the first.
  EXPECT_TRUE(take_worker_error_line(state, report[0]));
  EXPECT_TRUE(take_worker_error_line(state, "signal: SIGABRT (6), raised by the worker itself"));
  // The begin mark empties the stored report of six lines. Only the new mark and the signal line
  // are held now, although this report has not ended yet.
  EXPECT_EQ(state.crash_report.size(), 2u);
}

// ------------------------------------------------------ the program itself

std::string build_dir() { return VOICE_WORKER_BUILD_DIR; }
std::string console_program() { return build_dir() + "/voice-console"; }

using Clock = std::chrono::steady_clock;

// The cast is needed because a duration in fractional seconds does not convert by itself to the
// clock's whole ticks.
Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Signal 0 delivers nothing and only asks whether the process exists. Any error other than ESRCH,
// such as a lack of permission, means it is still there. An ended process that nobody has waited
// for also still exists, so this turns true only once it has been reaped.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// voice-console --plain with its standard input and output on pipes.
class PlainConsole : public voice::testing::PlainConsole {
 public:
  // `env`: NAME=VALUE entries added to this process's environment.
  explicit PlainConsole(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
      : voice::testing::PlainConsole(console_program(), args, env) {}
};

// A stand-in for voice-worker: a shell script that records its command line
// and idles; the test speaks the worker's side of the socket itself.
class StandInWorker {
 public:
  // `on_term`: the script's trap for SIGTERM ("exit 0", or "" to ignore it).
  explicit StandInWorker(const std::string& on_term) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/voice-console-test-XXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/voice-worker";
    // The script writes its arguments under a temporary name and then renames the file, so args()
    // can never read a half-written list. The short sleep matters too: a shell runs its trap only
    // after the current command ends, so SIGTERM is answered within about 0.05 seconds.
    std::ofstream script(path_);
    // Like the worker, it ends when its owner has gone.
    script << "#!/bin/sh\ntrap '" << on_term << "' TERM\n"
           << "printf '%s\\n' \"$@\" > \"$0.args.tmp\"\nmv \"$0.args.tmp\" \"$0.args\"\n"
           << "while kill -0 $PPID 2>/dev/null; do sleep 0.05; done\n";
    // The file must be flushed and closed before the console starts it; Linux refuses to execute a
    // file that is still open for writing.
    script.close();
    ::chmod(path_.c_str(), 0755);

    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays 0, so the system picks a free one. The console is never told it and learns it
    // from the sender address of the first status.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  // The tests declare the console after the worker, so the console is destroyed first and the
  // script's folder outlives the process that was started from it.
  ~StandInWorker() {
    ::close(fd_);
    fs::remove_all(dir_);
  }

  const std::string& path() const { return path_; }

  // The command line the console gave it.
  std::vector<std::string> args(double timeout = 10.0) {
    // If the script never starts, the file stays absent, the stream fails to open and the list
    // comes back empty. Callers therefore check the size before they index into it.
    auto deadline = after(timeout);
    while (!fs::exists(path_ + ".args") && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream file(path_ + ".args");
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }

  // Takes the datagram by value, so replacing its session leaves the caller's object as it was.
  void send(Json datagram, int port, const std::string& session) {
    datagram["session"] = session;
    std::string bytes = write_json(datagram);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // `at` is the moment the test read the datagram, so one that waited in the socket's queue bears
  // a later time than its arrival. `from_port` is in host byte order.
  struct Datagram {
    Clock::time_point at;
    int from_port = 0;
    Json json;
  };

  // Reads datagrams, keeping each in `received`, until one satisfies `accept`.
  std::optional<Datagram> receive_until(const std::function<bool(const Json&)>& accept, double timeout = 10.0) {
    auto deadline = after(timeout);
    while (true) {
      // Worked out afresh in each round, so a stream of datagrams that do not match cannot stretch
      // the timeout.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd fd{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&fd, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      // Larger than any UDP payload, so a datagram is never cut off.
      char buffer[65536];
      sockaddr_in source{};
      socklen_t length = sizeof source;
      ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&source), &length);
      if (n < 0) continue;
      Datagram datagram{Clock::now(), ntohs(source.sin_port), Json::parse(std::string(buffer, size_t(n)))};
      // Stored before `accept` is asked, so the ones passed over are kept as well; the protocol
      // test examines the whole history at its end.
      received.push_back(datagram);
      if (accept(datagram.json)) return datagram;
    }
  }

  std::vector<Datagram> received;

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

// Captures the type by value, because the returned function outlives the argument.
auto of_type(const std::string& type) {
  return [type](const Json& json) { return json.value("type", "") == type; };
}

// The console's own announcement: "worker pid=N client_port=P".
std::pair<pid_t, int> announced(PlainConsole& console) {
  auto line = console.line_starting("worker pid=");
  // A process id of 0 marks failure. Callers assert that it is above 0 before they go on, which
  // also keeps them from signalling process 0, meaning their own process group.
  if (!line) return {0, 0};
  std::smatch match;
  std::regex_search(*line, match, std::regex(R"(pid=(\d+) client_port=(\d+))"));
  return {std::stoi(match[1]), std::stoi(match[2])};
}

TEST(VoiceConsoleProgram, PlaysTheGameSideOfTheProtocol) {
  StandInWorker worker("exit 0");
  PlainConsole console({"--worker", worker.path(), "--model", "/opt/model"});
  auto [worker_pid, client_port] = announced(console);
  ASSERT_GT(worker_pid, 0);

  auto args = worker.args();
  // Four options with a value each. The tests that leave out --model expect 6.
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(args[0], "--client-port");
  EXPECT_EQ(args[1], std::to_string(client_port));
  EXPECT_EQ(args[2], "--session");
  // The console makes up the session itself, so its command line is the only place where the test
  // can get it.
  const std::string session = args[3];
  EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{32}"))) << session;
  EXPECT_EQ(args[4], "--parent-pid");
  EXPECT_EQ(args[5], std::to_string(console.pid()));
  EXPECT_EQ(args[6], "--model");
  EXPECT_EQ(args[7], "/opt/model");

  // Another session is not ours: no status line and no control in reply.
  Json foreign = status_datagram("ready", "чужая");
  // Sent before the console's own status, so if it were taken, its line would come first and the
  // next check would see "ready" instead of "disabled".
  worker.send(foreign, client_port, "other");
  worker.send(status_datagram("disabled", "Микрофон выключен", 0.0, two_devices()), client_port, session);
  EXPECT_EQ(console.line_starting("status"), "status disabled Микрофон выключен level=0.00");
  EXPECT_EQ(console.line_starting("devices"), R"(devices [{"id": 1, "name": "pulse"}, {"id": 3, "name": "default"}])");
  ASSERT_TRUE(worker.receive_until(of_type("control")));  // learnt our address: the wanted state at once

  console.press("e");
  console.press("n");
  EXPECT_EQ(console.line_starting("control enabled=true"),
            "control enabled=true mode=continuous ptt=false device=default generation=0");
  EXPECT_EQ(console.line_starting("control"), "control enabled=true mode=continuous ptt=false device=1 generation=0");
  // The printed line shows only what the console wants; this waits until that state has really
  // gone out on the socket.
  ASSERT_TRUE(worker.receive_until([](const Json& j) { return j.value("device", Json()) == 1; }));
  console.press("g");
  EXPECT_EQ(console.line_starting("control"), "control enabled=true mode=continuous ptt=false device=1 generation=1");
  auto enabled_at = Clock::now();
  // Left alone while enabled, it keeps repeating the control.
  ASSERT_TRUE(worker.receive_until([&](const Json&) { return Clock::now() - enabled_at > std::chrono::milliseconds(1600); }));

  worker.send(Json::parse(RAW_COMMAND), client_port, session);
  worker.send(Json::parse(TIMED_COMMAND), client_port, session);
  worker.send(Json::parse(REJECTED), client_port, session);
  EXPECT_EQ(console.line_starting("command"), "command огонь id=1 latency_ms=260 confidence=0.0 path=raw");
  EXPECT_EQ(console.line_starting("command"), "command вода id=2 latency_ms=312.46 confidence=0.87 path=timed");
  EXPECT_EQ(console.line_starting("rejected"), "rejected дом кот");

  // A refresh shows the list it brings, changed or not; an unknown key says which keys work.
  console.press("r");
  EXPECT_EQ(console.line_starting("refresh_devices"), "refresh_devices");
  ASSERT_TRUE(worker.receive_until(of_type("refresh_devices")));
  worker.send(status_datagram("disabled", "Микрофон выключен", 0.0, two_devices()), client_port, session);
  EXPECT_EQ(console.line_starting("devices"), R"(devices [{"id": 1, "name": "pulse"}, {"id": 3, "name": "default"}])");
  console.press("x");
  // A line of several letters is no key and is reported whole, not letter by letter.
  console.press("hello");
  EXPECT_EQ(console.line_starting("unknown key"), unknown_key_line("x"));
  EXPECT_EQ(console.line_starting("unknown key"), unknown_key_line("hello"));
  console.press("q");
  ASSERT_TRUE(worker.receive_until(of_type("shutdown")));
  ::kill(worker_pid, SIGTERM);  // the stand-in obeys as the worker would
  EXPECT_EQ(console.line_starting("worker exited"), "worker exited status=0");
  EXPECT_EQ(console.line_starting("exit"), "exit 0");
  EXPECT_EQ(console.wait_exit(10.0), 0);
  EXPECT_TRUE(gone(worker_pid));

  // Everything came from the one bound socket, carried the session, and the
  // generation never went down; while enabled no second passed without a control.
  std::int64_t generation = 0;
  // Empty until the first enabled control, which has no predecessor to be measured against.
  std::optional<Clock::time_point> last_control;
  for (const auto& datagram : worker.received) {
    EXPECT_EQ(datagram.from_port, client_port);
    EXPECT_EQ(datagram.json.value("session", ""), session);
    // Refresh and shutdown requests have passed the port and session checks above, but they carry
    // no generation or enabled flag.
    if (datagram.json.value("type", "") != "control") continue;
    EXPECT_GE(datagram.json["generation"].get<std::int64_t>(), generation);
    generation = datagram.json["generation"].get<std::int64_t>();
    if (datagram.json["enabled"] == true && last_control) {
      EXPECT_LE(datagram.at - *last_control, std::chrono::milliseconds(1000));
    }
    // Only enabled controls count, so the disabled one sent in reply to the first status does not
    // start the measurement.
    if (datagram.json["enabled"] == true) last_control = datagram.at;
  }
  // The key g was pressed once, so the highest generation must be 1; this also shows that the loop
  // saw controls from after that press.
  EXPECT_EQ(generation, 1);
}

TEST(VoiceConsoleProgram, SigtermEndsTheWorkerEvenWhenItDoesNotObey) {
  struct Case {
    const char* on_term;   // the stand-in's answer to SIGTERM
    bool speaks;           // it has sent a status, so the console knows where to send shutdown
    const char* exited;
  };
  const Case cases[] = {
      {"", true, "worker exited signal=9"},       // shutdown ignored: killed after the wait
      {"exit 0", false, "worker exited status=0"},  // never heard from: asked by SIGTERM instead
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exited);
    StandInWorker worker(c.on_term);
    // Shortens the wait for an obedient exit to 0.3 seconds, so the case that ends in SIGKILL
    // stays quick.
    PlainConsole console({"--worker", worker.path(), "--shutdown-wait", "0.3"});
    auto [worker_pid, client_port] = announced(console);
    ASSERT_GT(worker_pid, 0);
    auto args = worker.args();
    ASSERT_EQ(args.size(), 6u);
    if (c.speaks) {
      worker.send(status_datagram("disabled", "Микрофон выключен"), client_port, args[3]);
      // The printed status proves that the console has read the datagram and knows the worker's
      // port. Without this wait SIGTERM could overtake it, and no shutdown would arrive.
      ASSERT_TRUE(console.line_starting("status"));
    }
    ::kill(console.pid(), SIGTERM);
    if (c.speaks) {
      EXPECT_TRUE(worker.receive_until(of_type("shutdown")));
    }
    EXPECT_EQ(console.line_starting("worker exited"), c.exited);
    // Only asks that the console ends in time; the exit code is left open because the two cases
    // end their workers differently.
    EXPECT_TRUE(console.wait_exit(10.0).has_value());
    EXPECT_TRUE(gone(worker_pid));
  }
}

// A script or pipe that ends has no q to send: its end quits the same way.
TEST(VoiceConsoleProgram, TheEndOfItsKeysQuitsLikeQ) {
  StandInWorker worker("exit 0");
  PlainConsole console({"--worker", worker.path()});
  auto [worker_pid, client_port] = announced(console);
  ASSERT_GT(worker_pid, 0);
  auto args = worker.args();
  ASSERT_EQ(args.size(), 6u);
  worker.send(status_datagram("disabled", "Микрофон выключен"), client_port, args[3]);
  // As in the SIGTERM test, the console must know the worker's address before its input closes, or
  // the shutdown awaited below could not reach this socket.
  ASSERT_TRUE(console.line_starting("status"));
  console.close_keys();
  ASSERT_TRUE(worker.receive_until(of_type("shutdown")));
  ::kill(worker_pid, SIGTERM);  // the stand-in obeys as the worker would
  EXPECT_EQ(console.line_starting("exit"), "exit 0");
  EXPECT_EQ(console.wait_exit(10.0), 0);
  EXPECT_TRUE(gone(worker_pid));
}

// voice-console on its screen, under a pseudo-terminal.
class ScreenConsole {
 public:
  explicit ScreenConsole(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{console_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Points into the strings of `argv`, so it is filled only after that vector is complete; a
    // later insertion could move the strings. execv needs the closing null.
    std::vector<char*> pointers;
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    // Wide enough to keep the texts searched for on one row; a narrower screen would cut or wrap
    // them, and a search in the raw output would miss them.
    winsize size{};
    size.ws_col = 160;
    size.ws_row = 40;
    // The child gets the pseudo-terminal as its standard input, output and error, while this
    // process keeps the master side for keys and screen output.
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      for (const auto& entry : env) putenv(const_cast<char*>(entry.c_str()));
      execv(pointers[0], pointers.data());
      // Reached only when execv fails. _exit leaves without running the test program's own exit
      // handlers in the forked copy.
      _exit(127);
    }
  }
  ~ScreenConsole() {
    // After wait_exit has reaped the process, its id may belong to another one, so it is signalled
    // only while `exited_` is false.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  void press(char key) { ASSERT_EQ(::write(master_, &key, 1), 1); }

  // Reads the terminal until everything it has shown contains `text`.
  bool shows(const std::string& text, double timeout = 10.0) {
    auto deadline = after(timeout);
    // Searches all output since the start, not the current picture: text that has been drawn over
    // still counts, and waiting for the same text twice succeeds at once. It has to be written in
    // one piece, without escape sequences inside.
    while (output.find(text) == std::string::npos) {
      if (Clock::now() >= deadline) return false;
      read_some(50);
    }
    return true;
  }

  std::optional<int> wait_exit(double timeout) {
    auto deadline = after(timeout);
    while (Clock::now() < deadline) {
      // Reading has to go on during the wait. Once the terminal's buffer is full, the console
      // would block in its final writes and never exit.
      read_some(20);
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Output written just before the exit may still be queued, so it is drained until nothing
        // comes for 50 ms or the read fails. The summary printed on leaving would otherwise be
        // missing.
        while (read_some(50)) {
        }
        // A death by signal comes back as 128 plus its number, so callers can compare one integer
        // in both cases.
        return exit_code(status);
      }
    }
    return std::nullopt;
  }

  std::string output;

 private:
  bool read_some(int timeout_ms) {
    pollfd fd{master_, POLLIN, 0};
    if (::poll(&fd, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    ssize_t n = ::read(master_, buffer, sizeof buffer);  // EIO once the console has gone
    if (n <= 0) return false;
    output.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
};

TEST(VoiceConsoleProgram, OnScreenAMissingModelSaysHowToFetchItAndQuitLeavesNothingBehind) {
  ScreenConsole console({"--worker", build_dir() + "/voice-worker", "--model", "/nonexistent/model"});
  ASSERT_TRUE(console.shows("Hint     The speech model could not be loaded from /nonexistent/model")) << console.output;
  EXPECT_TRUE(console.shows("State    error: Не удалось загрузить модель распознавания"));
  EXPECT_TRUE(console.shows("scripts/fetch-model"));
  std::smatch match;
  ASSERT_TRUE(std::regex_search(console.output, match, std::regex(R"(worker pid (\d+))")));
  pid_t worker_pid = std::stoi(match[1]);

  console.press('q');
  EXPECT_EQ(console.wait_exit(10.0), 0) << console.output;
  EXPECT_TRUE(gone(worker_pid));
  // The terminal is handed back: cursor shown, main screen restored, and a summary on it.
  auto restored = console.output.rfind("\x1b[?25h\x1b[?1049l");
  ASSERT_NE(restored, std::string::npos);
  EXPECT_NE(console.output.find("voice-console: worker exited with status 0", restored), std::string::npos);
}

// A scratch folder holding the synthetic speech model.
class ScratchModel {
 public:
  ScratchModel() {
    char pattern[] = "/tmp/voice-console-model-XXXXXX";
    dir_ = mkdtemp(pattern);
    voice::synthetic::write_model(dir_ + "/model");
  }
  ~ScratchModel() { fs::remove_all(dir_); }
  std::string dir() const { return dir_; }
  std::string model() const { return dir_ + "/model"; }

 private:
  std::string dir_;
};

TEST(VoiceConsoleProgram, WithoutAMicrophoneShowsTheWorkersOwnError) {
  ScratchModel scratch;
  voice::testing::NoMicrophone none;
  // With --enable the microphone is wanted from the start, so no key is needed to provoke the
  // error.
  PlainConsole console({"--model", scratch.model(), "--enable"}, none.env());
  auto [worker_pid, client_port] = announced(console);
  ASSERT_GT(worker_pid, 0);
  auto error = console.line_starting("status error", 15.0);
  ASSERT_TRUE(error) << ::testing::PrintToString(console.lines);
  // Only the beginning is fixed; the text after the colon is whatever reason the worker reports.
  EXPECT_EQ(error->rfind("status error Микрофон недоступен: ", 0), 0u) << *error;
  // Absence can only be shown by waiting, here 0.2 seconds. The hint belongs to a model that fails
  // to load, not to a microphone.
  EXPECT_EQ(console.line_starting("hint", 0.2), std::nullopt);

  console.press("q");
  EXPECT_EQ(console.line_starting("exit"), "exit 0");
  EXPECT_EQ(console.wait_exit(10.0), 0);
  EXPECT_TRUE(gone(worker_pid));
}

TEST(VoiceConsoleProgram, OnScreenSpokenSpellWordsShowAsCommands) {
  ScratchModel scratch;
  voice::testing::VirtualMicrophone mic;
  ScreenConsole console({"--model", scratch.model()}, mic.env());
  ASSERT_TRUE(console.shows("State    disabled: Микрофон выключен", 15.0)) << console.output;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(console.output, match, std::regex(R"(worker pid (\d+))")));
  pid_t worker_pid = std::stoi(match[1]);

  console.press('e');
  ASSERT_TRUE(console.shows("State    ready: Слушаю")) << console.output;
  // Comes before the speech is played, so the microphone is ready and the first word is not lost.
  mic.wait_warm();
  auto speech = voice::synthetic::render("огонь | вода");
  auto player = mic.play(speech.samples);
  // A worker starved of time says so on the screen; a failure names that cause first.
  auto lost = [&] {
    return console.output.find("Пропуск звука — повторите команду") != std::string::npos
               ? "AUDIO WAS LOST: the worker reported \"Пропуск звука — повторите команду\"; the machine starved it\n"
               : "";
  };
  // The blank after the number keeps id=1 from matching id=10. The ids 1 and 2 also show that no
  // other command was recognised before or between the two words.
  EXPECT_TRUE(console.shows("command огонь id=1 ")) << lost() << console.output;
  EXPECT_TRUE(console.shows("command вода id=2 ")) << lost() << console.output;
  player.wait_exit(10.0);

  console.press('q');
  EXPECT_EQ(console.wait_exit(10.0), 0);
  EXPECT_TRUE(gone(worker_pid));
}

#if VOICE_WORKER_TEST_FAULTS
// A worker that crashes while it listens: the screen shows its crash report
// and the exit by signal, and the report is printed again on leaving.
TEST(VoiceConsoleProgram, OnScreenACrashedWorkerShowsItsCrashReport) {
  ScratchModel scratch;
  voice::testing::VirtualMicrophone mic;
  // A wrapper script adds the fault option ahead of the console's own arguments. Its exec replaces
  // the shell, so the process the console started is the worker itself and its death by signal is
  // seen directly; a shell in between would turn it into an ordinary exit code.
  const std::string crashing = scratch.dir() + "/crashing-worker";
  voice::testing::write_text(crashing,
                             "#!/bin/sh\nexec '" + build_dir() + "/voice-worker' --test-fault segv \"$@\"\n");
  ::chmod(crashing.c_str(), 0755);
  ScreenConsole console({"--worker", crashing, "--model", scratch.model()}, mic.env());
  ASSERT_TRUE(console.shows("State    disabled: Микрофон выключен", 30.0)) << console.output;
  console.press('e');
  ASSERT_TRUE(console.shows("Worker   exited with signal 11; press q to leave")) << console.output;
  for (const std::string& expected :
       {std::string("Crash report of the worker"), "  " + std::string(CRASH_REPORT_BEGIN),
        std::string("  signal: SIGSEGV (11), address 0x10 (address not mapped)"),
        std::string("  thread: voice-worker (tid "), "  model: " + scratch.model(), std::string("drain_audio"),
        "  " + std::string(CRASH_REPORT_END)}) {
    EXPECT_TRUE(console.shows(expected)) << expected << "\n" << console.output;
  }
  // Marks the end of what the screen has shown so far. The report is already in the output by now,
  // and only text after this point can prove that it was printed again.
  const std::size_t before_leaving = console.output.size();
  console.press('q');
  // The console passes the worker's death on as its own exit code: 128 + 11 = 139.
  EXPECT_EQ(console.wait_exit(10.0), 128 + SIGSEGV);
  const std::string summary = console.output.substr(before_leaving);
  EXPECT_NE(summary.find("voice-console: worker exited with signal 11"), std::string::npos) << summary;
  // The later searches start here, so the backtrace and the end mark must follow the begin mark.
  const std::size_t begin = summary.find(CRASH_REPORT_BEGIN);
  EXPECT_NE(begin, std::string::npos) << summary;
  EXPECT_NE(summary.find("backtrace:", begin), std::string::npos) << summary;
  EXPECT_NE(summary.find(CRASH_REPORT_END, begin), std::string::npos) << summary;
}
#endif

TEST(VoiceConsoleProgram, BadStartsSayWhy) {
  struct Case {
    std::vector<std::string> args;
    int code;
    // Parts instead of the whole line, so that the wording between them may change without
    // breaking the test.
    std::vector<std::string> why;  // each part of the one error line on standard error
  };
  // Code 1 means the worker could not be started, code 2 that the console was called in a way it
  // cannot run. /bin/true does exist, so the second case fails for want of a terminal and not for
  // want of a worker.
  const Case cases[] = {
      {{"--plain", "--worker", "/nonexistent/voice-worker"},
       1,
       {"voice-console: cannot start the worker /nonexistent/voice-worker: ", std::strerror(ENOENT)}},
      {{"--worker", "/bin/true"}, 2, {"voice-console: the screen needs a terminal; use --plain"}},
      {{"--plain", "--mode", "hold"}, 2, {"--mode", "hold"}},
      {{"--plain", "--bogus"}, 2, {"--bogus"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const voice::testing::ProgramRun run = voice::testing::run_program(console_program(), c.args);
    EXPECT_EQ(run.exit_code, c.code) << run.err;
    // Errors belong on standard error alone, so a script that reads the plain output never takes
    // one for an event.
    EXPECT_EQ(run.out, "");
    for (const std::string& part : c.why) EXPECT_NE(run.err.find(part), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace voice::console
