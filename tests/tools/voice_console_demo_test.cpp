// voice-console's demonstration: the real console, worker, virtual microphone
// and synthetic speech, driven through --plain.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/plain_console.h"
#include "support/temp_dir.h"
#include "tools/synthetic_speech/synthetic_speech.h"
#include "tools/virtual_microphone/child_process.h"
#include "tools/voice_console/console.h"
#include "tools/voice_console/demo.h"
#include "tools/voice_console/screen.h"

namespace voice::console {
namespace {

namespace fs = std::filesystem;
using testing::PlainConsole;
using testing::TempDir;
using tools::monotonic_seconds;

std::string build_dir() { return VOICE_WORKER_BUILD_DIR; }
std::string console_program() { return build_dir() + "/voice-console"; }

// What the demo's script brings, in order: a command for each spell word and
// alias, a rejection for each utterance of ordinary words.
const std::vector<std::string> SCRIPT_EVENTS = {
    "command огонь", "command вода",    "rejected дом кот", "command огонь", "command молния",
    "rejected привет", "command фаербол", "command электро",  "command волна", "command ураган"};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A process's state letter, parent, group and session, from /proc.
struct ProcessStat {
  pid_t pid = 0;
  char state = 0;
  long parent = 0, group = 0, session = 0;
};

// Every process there is.
std::vector<ProcessStat> processes() {
  std::vector<ProcessStat> found;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  while (dirent* entry = ::readdir(proc.get())) {
    ProcessStat process;
    process.pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (process.pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream fields(text.substr(name_end + 2));
    if (fields >> process.state >> process.parent >> process.group >> process.session) found.push_back(process);
  }
  return found;
}

// Processes of a group that have not ended (zombies have).
std::vector<pid_t> live_members(pid_t group) {
  std::vector<pid_t> members;
  for (const ProcessStat& process : processes()) {
    if (process.group == group && process.state != 'Z') members.push_back(process.pid);
  }
  return members;
}

// The console's watcher: its child in a session of its own; 0 while there is none.
pid_t watcher_of(pid_t console) {
  for (const ProcessStat& process : processes()) {
    if (process.parent == console && process.session == process.pid) return process.pid;
  }
  return 0;
}

// The worker's arguments. Its parent hears of it before exec has set them up,
// so an empty or foreign command line is read again for a moment.
std::string worker_command_line(pid_t pid) {
  std::string text;
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    for (char& c : text) {
      if (c == '\0') c = ' ';
    }
    if (contains(text, "voice-worker ")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return text;
}

struct DemoProcesses {
  fs::path folder;
  pid_t group = 0;
  pid_t worker = 0;
};

// Reads the demo's announcement and the worker's pid.
std::optional<DemoProcesses> announced(PlainConsole& console) {
  auto line = console.line_starting("demo folder=", 15.0);
  if (!line) return std::nullopt;
  std::smatch match;
  if (!std::regex_match(*line, match, std::regex(R"(demo folder=(\S+) group=(\d+))"))) return std::nullopt;
  DemoProcesses demo{match[1].str(), std::stoi(match[2]), 0};
  auto worker = console.line_starting("worker pid=", 15.0);
  if (!worker || !std::regex_search(*worker, match, std::regex(R"(pid=(\d+))"))) return std::nullopt;
  demo.worker = std::stoi(match[1]);
  return demo;
}

// The command and rejection lines, shortened to "command огонь" and "rejected дом кот".
std::vector<std::string> events_until(PlainConsole& console, std::size_t count, double timeout) {
  std::vector<std::string> events;
  const double deadline = monotonic_seconds() + timeout;
  while (events.size() < count) {
    auto line = console.line_starting("", std::max(0.0, deadline - monotonic_seconds()));
    if (!line) break;
    if (line->rfind("command ", 0) == 0) events.push_back(line->substr(0, line->find(" id=")));
    if (line->rfind("rejected ", 0) == 0) events.push_back(*line);
  }
  return events;
}

// ---------------------------------------------------------------- pure side

DemoView demo_view(std::string spoken, bool synthetic_speech, std::string model, std::string missing_model) {
  DemoView demo;
  demo.on = true;
  demo.spoken = std::move(spoken);
  demo.synthetic_speech = synthetic_speech;
  demo.model = std::move(model);
  demo.missing_model = std::move(missing_model);
  return demo;
}

TEST(ConsoleDemoText, SaysItIsADemonstrationAndHowToRunItForReal) {
  struct Case {
    DemoView demo;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {demo_view(std::string(DEMO_SCRIPT), true, "", "/x/models/vosk-model-small-ru-0.22"),
       {"DEMONSTRATION: synthetic speech played into a private virtual microphone, heard with a synthetic model",
        "the speech model is not in /x/models/vosk-model-small-ru-0.22", "scripts/fetch-model", "microphone"}},
      {demo_view(std::string(DEMO_SCRIPT), true, "", ""),
       {"synthetic speech", "For real: run scripts/run without --demo, with a microphone"}},
      {demo_view("me.wav", false, "/my/model", ""),
       {"DEMONSTRATION: me.wav played into a private virtual microphone, heard with the model /my/model"}},
      // A recording heard with the synthetic model: nonsense, and the notice says so.
      {demo_view("me.wav", false, "", "/x/models/vosk-model-small-ru-0.22"),
       {"me.wav played into a private virtual microphone, heard with a synthetic model",
        "The synthetic model understands only the demonstration's synthetic speech, not a voice",
        "scripts/fetch-model (--play then uses it)"}},
  };
  for (const Case& c : cases) {
    auto lines = demo_notice(c.demo);
    ASSERT_EQ(lines.size(), 2u);
    const std::string both = lines[0] + "\n" + lines[1];
    for (const auto& part : c.parts) EXPECT_TRUE(contains(both, part)) << both << "\nlacks: " << part;
  }
}

TEST(ConsoleDemoText, TheScreenCarriesTheNoticeWhatIsSpokenAndTheSpeakKey) {
  ConsoleState state;
  state.demo = demo_view(std::string(DEMO_SCRIPT), true, "", "");
  state.demo.speaking = true;
  auto text = [](const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
  };
  std::string screen = text(render_screen(state, 200, 40));
  EXPECT_TRUE(contains(screen, "Demo     DEMONSTRATION: synthetic speech")) << screen;
  EXPECT_TRUE(contains(screen, "Speaking " + std::string(DEMO_SCRIPT))) << screen;
  EXPECT_TRUE(contains(screen, std::string(DEMO_KEYS_HELP))) << screen;
  EXPECT_EQ(apply_key(state, 's'), KeyAction::speak);

  state.demo.speaking = false;
  EXPECT_TRUE(contains(text(render_screen(state, 200, 40)), "Speaking (pause; s speaks again now)"));

  // Not a demo: no notice, and s is no key.
  state.demo = {};
  screen = text(render_screen(state, 200, 40));
  EXPECT_FALSE(contains(screen, "DEMONSTRATION")) << screen;
  EXPECT_FALSE(contains(screen, std::string(DEMO_KEYS_HELP)));
  EXPECT_EQ(apply_key(state, 's'), KeyAction::unknown);
}

TEST(ConsoleDemoWav, TakesOnlySixteenKilohertzMonoSixteenBitAndSaysWhatIsWrong) {
  TempDir dir("demo-wav");
  const auto good = (dir.path() / "good.wav").string();
  synthetic::write_wav(good, synthetic::render("огонь").samples);
  EXPECT_EQ(read_speech_wav(good).size(), synthetic::render("огонь").samples.size());

  // A header of our own for the other formats: RIFF, fmt, data.
  auto wav = [&](const std::string& name, int format, int channels, int rate, int bits, int data_bytes) {
    const auto path = (dir.path() / name).string();
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const int block = channels * bits / 8;
    out.write("RIFF", 4);
    u32(static_cast<std::uint32_t>(36 + data_bytes));
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(static_cast<std::uint16_t>(format));
    u16(static_cast<std::uint16_t>(channels));
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate * block));
    u16(static_cast<std::uint16_t>(block));
    u16(static_cast<std::uint16_t>(bits));
    out.write("data", 4);
    u32(static_cast<std::uint32_t>(data_bytes));
    out << std::string(static_cast<std::size_t>(data_bytes), '\0');
    return path;
  };
  // A file of another format is described, with a line that converts it
  // (the path quoted for the shell where it needs to be).
  const std::string folder = dir.path().string();
  auto conversion = [](const std::string& in, const std::string& out) {
    return ". Convert it with: sox " + in + " -r 16000 -c 1 -b 16 -e signed-integer " + out +
           " (or: ffmpeg -i " + in + " -ar 16000 -ac 1 -c:a pcm_s16le " + out + ")";
  };
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {wav("stereo.wav", 1, 2, 16000, 16, 6400),
       "stereo.wav is not a 16 kHz mono 16-bit PCM WAV: it is WAV (Microsoft), 16000 Hz, 2 channels, Signed 16 bit "
       "PCM" + conversion(folder + "/stereo.wav", folder + "/stereo-16k.wav")},
      {wav("8k.wav", 1, 1, 8000, 16, 3200),
       "8k.wav is not a 16 kHz mono 16-bit PCM WAV: it is WAV (Microsoft), 8000 Hz, mono"},
      {wav("float.wav", 3, 1, 16000, 32, 6400), "it is WAV (Microsoft), 16000 Hz, mono, 32 bit float. Convert it"},
      {wav("it's 44k.wav", 1, 1, 44100, 16, 8820),
       conversion("'" + folder + "/it'\\''s 44k.wav'", "'" + folder + "/it'\\''s 44k-16k.wav'")},
      {wav("empty.wav", 1, 1, 16000, 16, 0), "holds no sound"},
      {(dir.path() / "missing.wav").string(), "cannot read the WAV"},
      {good + ".truth.json", "cannot read the WAV"},
  };
  synthetic::write_truth(good + ".truth.json", {});
  for (const Case& c : cases) {
    try {
      read_speech_wav(c.path);
      ADD_FAILURE() << c.path << " was taken";
    } catch (const std::runtime_error& error) {
      EXPECT_TRUE(contains(error.what(), c.message)) << error.what();
      EXPECT_TRUE(contains(error.what(), c.path)) << error.what();
    }
  }
}

TEST(ConsoleDemoProgram, ABadWavToPlayEndsAtOnceWithTheReasonAndLeavesNoFolder) {
  TempDir dir("demo-bad-play");
  const auto text = (dir.path() / "notes.wav").string();
  std::ofstream(text) << "not audio";
  auto before = [] {
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
      if (entry.path().filename().string().rfind("voice-console-demo-", 0) == 0) folders.push_back(entry.path());
    return folders;
  };
  const auto folders = before();
  const std::string log = (dir.path() / "stderr").string();
  tools::ChildProcess console({console_program(), "--plain", "--play", text}, {}, log);
  EXPECT_EQ(console.wait_exit(10.0), 1);
  std::ifstream in(log);
  std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(contains(said, "voice-console: cannot read the WAV " + text)) << said;
  EXPECT_EQ(before(), folders);
}

// ---------------------------------------------------------------- live

class LiveConsoleDemo : public ::testing::Test {
 protected:
  // Nothing the demo started runs any more and its folder is gone.
  static void expect_all_gone(const DemoProcesses& demo) {
    EXPECT_EQ(live_members(demo.group), std::vector<pid_t>{}) << "the worker, server, keeper or player";
    EXPECT_FALSE(fs::exists(demo.folder)) << demo.folder;
  }
};

TEST_F(LiveConsoleDemo, SpeaksItsScriptAgainAndAgainAndQuitLeavesNothingBehind) {
  PlainConsole console(console_program(), {"--demo"});
  ASSERT_TRUE(console.line_starting("demo DEMONSTRATION: synthetic speech", 15.0));
  auto demo = announced(console);
  ASSERT_TRUE(demo) << ::testing::PrintToString(console.lines);
  EXPECT_TRUE(contains(worker_command_line(demo->worker), "--model " + (demo->folder / "model").string()));
  EXPECT_TRUE(console.line_starting("control enabled=true"));
  EXPECT_EQ(console.line_starting("speak ", 20.0), "speak " + std::string(DEMO_SCRIPT));
  EXPECT_EQ(events_until(console, SCRIPT_EVENTS.size(), 30.0), SCRIPT_EVENTS)
      << ::testing::PrintToString(console.lines);
  // Said again after a pause, the ids going on.
  EXPECT_EQ(console.line_starting("speak ", 10.0), "speak " + std::string(DEMO_SCRIPT));
  auto next = console.line_starting("command ", 10.0);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->rfind("command огонь id=9 ", 0), 0u) << *next;
  // What must end with the demo is in its group: its anchor, server, keeper, player and worker.
  const auto members = live_members(demo->group);
  EXPECT_EQ(members.size(), 5u) << ::testing::PrintToString(members);
  EXPECT_NE(std::find(members.begin(), members.end(), demo->worker), members.end());

  console.press("q");
  EXPECT_EQ(console.wait_exit(15.0), 0);
  EXPECT_EQ(console.lines.back(), "exit 0");
  expect_all_gone(*demo);
  EXPECT_EQ(::kill(-demo->group, 0), -1) << "not even an unreaped member";
}

TEST_F(LiveConsoleDemo, TwoDemosAtOnceEachHearOnlyTheirOwnSpeech) {
  TempDir dir("demo-two");
  const auto wav = (dir.path() / "mine.wav").string();
  synthetic::write_wav(wav, synthetic::render("молния | воздух | кот").samples);
  PlainConsole script(console_program(), {"--demo"});
  PlainConsole recording(console_program(), {"--play", wav});
  auto first = announced(script);
  auto second = announced(recording);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->folder, second->folder);
  EXPECT_EQ(recording.line_starting("speak ", 20.0), "speak " + wav);
  EXPECT_EQ(events_until(recording, 3, 20.0),
            (std::vector<std::string>{"command молния", "command воздух", "rejected кот"}));
  EXPECT_EQ(events_until(script, SCRIPT_EVENTS.size(), 30.0), SCRIPT_EVENTS);

  script.press("q");
  recording.press("q");
  EXPECT_EQ(script.wait_exit(15.0), 0);
  EXPECT_EQ(recording.wait_exit(15.0), 0);
  expect_all_gone(*first);
  expect_all_gone(*second);
}

// Ctrl-C in --plain reaches the console as SIGINT; SIGKILL runs no code of the
// console's at all, so its watcher has to end the rest.
TEST_F(LiveConsoleDemo, EveryWayOfEndingTheConsoleLeavesNothingBehind) {
  // Orphans of the killed console come to us to be reaped, so that "gone"
  // means gone and not a zombie waiting for the machine's init.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Ending {
    std::string name;
    int signal;  // 0: the q key
  };
  for (const Ending& ending : {Ending{"q", 0}, Ending{"SIGINT", SIGINT}, Ending{"SIGTERM", SIGTERM},
                               Ending{"SIGKILL", SIGKILL}}) {
    SCOPED_TRACE(ending.name);
    PlainConsole console(console_program(), {"--demo"});
    auto demo = announced(console);
    ASSERT_TRUE(demo);
    // While the player speaks, so that every kind of process is there.
    ASSERT_TRUE(console.line_starting("command ", 20.0)) << ::testing::PrintToString(console.lines);
    if (ending.signal == 0) {
      console.press("q");
    } else {
      console.signal(ending.signal);
    }
    auto status = console.wait_exit(15.0);
    EXPECT_EQ(status, ending.signal == SIGKILL ? 128 + SIGKILL : 0);
    // Reap what the console left to us until no child is left.
    const double deadline = monotonic_seconds() + 15.0;
    while (monotonic_seconds() < deadline) {
      if (::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    expect_all_gone(*demo);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The console ends the demo's group itself: its watcher, in a session of its
// own, may go without the processor for many seconds on a busy machine, and
// consoles that waited for it were seen silent for over 20 s after q. A
// stopped watcher stands in for one that is never scheduled.
TEST_F(LiveConsoleDemo, QuitEndsEverythingWithoutWaitingForTheWatcher) {
  // The watcher, left behind, comes to us to be reaped.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  PlainConsole console(console_program(), {"--demo"});
  auto demo = announced(console);
  ASSERT_TRUE(demo);
  // Once the worker has spoken, so that q ends it through the protocol.
  ASSERT_TRUE(console.line_starting("status ", 20.0)) << ::testing::PrintToString(console.lines);
  const pid_t watcher = watcher_of(console.pid());
  ASSERT_GT(watcher, 0);
  ::kill(watcher, SIGSTOP);

  console.press("q");
  EXPECT_EQ(console.line_starting("exit", 15.0), "exit 0") << ::testing::PrintToString(console.lines);
  EXPECT_EQ(console.wait_exit(5.0), 0);
  expect_all_gone(*demo);

  // Released, it finds nothing left to do and ends by itself.
  ::kill(watcher, SIGCONT);
  std::optional<int> status;
  for (const double deadline = monotonic_seconds() + 15.0; !status && monotonic_seconds() < deadline;) {
    int raw = 0;
    if (::waitpid(watcher, &raw, WNOHANG) == watcher) status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The fallback of scripts/run: a worker program whose default model is there
// runs as ever; only a missing default model, with no --model, brings the demo.
// --play speaks into the demo's microphone but is heard with that model when it is there.
TEST_F(LiveConsoleDemo, FallsBackToTheDemoOnlyWhenTheDefaultModelIsMissing) {
  TempDir dir("demo-fallback");
  // A copy, not a link: the worker looks for models/ beside its real file.
  const fs::path bare = dir.path() / "bare", with_model = dir.path() / "with-model";
  for (const auto& folder : {bare, with_model}) {
    fs::create_directories(folder);
    fs::copy_file(build_dir() + "/voice-worker", folder / "voice-worker");
  }
  synthetic::write_model(with_model / "models" / "vosk-model-small-ru-0.22");
  const fs::path own_model = dir.path() / "own-model";
  synthetic::write_model(own_model);

  const std::string default_model = (fs::weakly_canonical(with_model) / "models/vosk-model-small-ru-0.22").string();
  const std::string spoken = (dir.path() / "fire.wav").string();
  synthetic::write_wav(spoken, synthetic::render("огонь").samples);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool demo;
    std::string model;  // what the worker is given with --model; empty: nothing
  };
  const Case cases[] = {
      {"no model", {"--worker", (bare / "voice-worker").string()}, true, "demo"},
      {"default model there", {"--worker", (with_model / "voice-worker").string()}, false, ""},
      {"--model wins", {"--worker", (bare / "voice-worker").string(), "--model", own_model.string()}, false,
       own_model.string()},
      // A recording of a voice needs the speech model, not the synthetic one.
      {"--play hears with the default model", {"--worker", (with_model / "voice-worker").string(), "--play", spoken},
       true, default_model},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--demo-if-no-model"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    PlainConsole console(console_program(), args);
    auto worker = console.line_starting("worker pid=", 15.0);
    ASSERT_TRUE(worker) << ::testing::PrintToString(console.lines);
    const pid_t pid = std::stoi(worker->substr(std::string("worker pid=").size()));
    const std::string command = worker_command_line(pid);
    const bool demo = contains(console.lines.front(), "DEMONSTRATION");
    EXPECT_EQ(demo, c.demo) << console.lines.front();
    if (c.demo && c.model != "demo") {
      EXPECT_TRUE(contains(console.lines.front(), "heard with the model " + c.model)) << console.lines.front();
      EXPECT_TRUE(contains(command, "--model " + c.model)) << command;
      EXPECT_TRUE(console.line_starting("command огонь", 20.0));
    } else if (c.demo) {
      EXPECT_TRUE(contains(console.lines[1], "the speech model is not in " +
                                                 (fs::weakly_canonical(bare) / "models/vosk-model-small-ru-0.22").string()))
          << console.lines[1];
      EXPECT_TRUE(contains(command, "/model")) << command;
      EXPECT_TRUE(console.line_starting("command огонь", 20.0));
    } else if (c.model.empty()) {
      EXPECT_FALSE(contains(command, "--model")) << command;
      EXPECT_TRUE(console.line_starting("status disabled", 15.0)) << "the default model loads";
    } else {
      EXPECT_TRUE(contains(command, "--model " + c.model)) << command;
      EXPECT_TRUE(console.line_starting("status disabled", 15.0)) << "the model given loads";
    }
    console.press("q");
    EXPECT_EQ(console.wait_exit(15.0), 0);
  }
}

}  // namespace
}  // namespace voice::console
