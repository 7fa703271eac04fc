// Every live path of the worker, again and again, for as long as
// VOICE_SOAK_SECONDS says (90 s unless set): for the sanitizer builds, where
// scripts/soak runs it (memory and thread errors are what it looks for; the
// sanitizer's own report fails the run). Workers on the virtual microphone are
// started and ended over and over; in between the game does at random what a
// game does: speech while listening, push-to-talk taps, mode and device
// switches, refreshes, new generations, floods of datagrams to drop, opens and
// closes that hang in a frozen audio server, a silent game (the watchdog).
// Each worker ends another way: shutdown, SIGTERM, SIGINT, its owner killed, a
// shutdown while an open hangs; every one must end with status 0 and leave no
// crash report. Every third round is the demo's instead: voice-console --play
// with a WAV, quit with q.
//
//   cd build-asan && VOICE_SOAK_SECONDS=1800 ctest -R LiveSoak --output-on-failure
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <sstream>

#include "support/plain_console.h"
#include "worker/crash_report.h"
#include "worker/program_run.h"
#include "worker/soak_support.h"

namespace voice::soak {
namespace {

double soak_seconds() {
  const char* text = std::getenv("VOICE_SOAK_SECONDS");
  return text != nullptr ? std::atof(text) : 90.0;
}

struct Findings {
  std::map<std::string, int> done;  // actions and endings, by name
  int workers = 0;
  int spoken = 0;  // spell words played while the worker listened
  int commands = 0;
  std::vector<std::string> failures;

  void fail(const std::string& what, const std::string& worker_log) {
    const std::string output = testing::read_text(worker_log);
    const std::size_t report = output.find(CRASH_REPORT_BEGIN);
    failures.push_back(what + (report != std::string::npos ? "\n" + output.substr(report)
                                                           : "\nend of its output:\n" + output.substr(
                                                                 output.size() > 2000 ? output.size() - 2000 : 0)));
  }
};

// Speech to play, rendered once.
struct Clip {
  std::vector<std::int16_t> samples;
  int spell_words = 0;
};

std::vector<Clip> render_clips(const std::string& dir) {
  std::vector<Clip> clips;
  // The last, the demo's WAV too, is unbroken speech long enough for a decoder rollover.
  const std::string long_speech =
      "огонь вода молния воздух волна ураган электро фаербол огонь вода молния воздух волна ураган электро "
      "фаербол огонь вода молния воздух волна ураган электро фаербол огонь вода молния воздух волна ураган";
  for (const std::string& script : {std::string("огонь вода"), std::string("молния | ураган электро"),
                                    std::string("дом кот фаербол"), std::string("волна"), long_speech}) {
    const live::SyntheticSpeech speech = live::render_speech(dir, script);
    int spell = 0;
    for (const live::SpokenWord& word : speech.words) spell += std::count(SPELLS.begin(), SPELLS.end(), word.word) > 0;
    clips.push_back({speech.samples, spell});
  }
  return clips;
}

// One worker from its start to its end, driven at random.
class Game {
 public:
  Game(testing::VirtualMicrophone& mic, const std::vector<Clip>& clips, std::mt19937& random, Findings& findings)
      : mic_(mic), clips_(clips), random_(random), findings_(findings) {}

  // False when the worker did not finish its start-up within a minute (a
  // sanitized worker on a loaded machine may take many seconds).
  bool start(const std::string& model) {
    testing::WorkerLaunch launch = live::with_model(model);
    launch.env = mic_.env();
    peer_.start(testing::worker_program(), launch);
    return peer_.wait_status([](const Json& j) { return live::is_status(j, "disabled", "Микрофон выключен"); }, 60.0)
        .has_value();
  }
  std::string worker_log() const { return peer_.worker_log(); }

  // Random actions for `seconds`.
  void play(double seconds) {
    using Action = std::pair<const char*, std::function<void()>>;
    const std::vector<Action> actions = {
        {"speech while listening", [&] { speak(false); }},
        {"push-to-talk tap", [&] { speak(true); }},
        {"mode switch", [&] { change([&] { wanted_.mode = wanted_.mode == "ptt" ? "continuous" : "ptt"; }); }},
        {"device switch", [&] { switch_device(); }},
        {"refresh", [&] { peer_.send(peer_.message("refresh_devices")); }},
        {"new generation", [&] { change([&] { ++wanted_.generation; }); }},
        {"enable or disable", [&] { change([&] { wanted_.enabled = !wanted_.enabled; }); }},
        {"flood", [&] { flood(); }},
        {"hanging open", [&] { hang(true); }},
        {"hanging close", [&] { hang(false); }},
        {"silent game", [&] { silence(); }},
    };
    const double until = monotonic_seconds() + seconds;
    while (monotonic_seconds() < until && peer_.worker().running()) {
      const Action& action = actions[pick(actions.size())];
      ++findings_.done[action.first];
      action.second();
      pump(uniform(0.05, 0.8));
    }
  }

  // Ends the worker one of five ways; each must end it with status 0.
  void end() {
    static const char* const ENDINGS[] = {"shutdown", "SIGTERM", "SIGINT", "owner killed", "shutdown while an open hangs"};
    const std::string ending = ENDINGS[pick(5)];
    ++findings_.done["end: " + ending];
    if (std::optional<int> early = peer_.worker().wait_exit(0.0)) {
      findings_.fail("the worker ended by itself with status " + std::to_string(*early), peer_.worker_log());
      return;
    }
    bool frozen = false;
    if (ending == "shutdown") peer_.send(peer_.message("shutdown"));
    if (ending == "SIGTERM") peer_.worker().signal(SIGTERM);
    if (ending == "SIGINT") peer_.worker().signal(SIGINT);
    if (ending == "owner killed") {
      peer_.owner().signal(SIGKILL);
      // Reaped, as a game's parent would: a zombie still answers the worker's probe.
      peer_.owner().wait_exit(5.0);
    }
    if (ending == "shutdown while an open hangs") {
      mic_.freeze();
      frozen = true;
      wanted_.enabled = true;
      ++wanted_.generation;
      send_control();
      pump(0.3);
      peer_.send(peer_.message("shutdown"));
    }
    const std::optional<int> status = peer_.worker().wait_exit(20.0);
    if (frozen) mic_.thaw();
    if (status != 0) {
      findings_.fail("after " + ending + " the worker " +
                         (status ? "ended with status " + std::to_string(*status) : std::string("did not end in 20 s")),
                     peer_.worker_log());
    }
  }

 private:
  std::size_t pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_); }
  double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(random_); }

  void change(const std::function<void()>& edit) {
    edit();
    send_control();
  }

  void send_control() {
    peer_.send(peer_.control(wanted_.generation, wanted_.enabled, wanted_.mode, wanted_.ptt, wanted_.device));
    last_control_ = monotonic_seconds();
  }

  // Reads the worker's datagrams for `seconds`, keeping the control watchdog fed unless the game is silent.
  void pump(double seconds, bool feed_watchdog = true) {
    const double until = monotonic_seconds() + seconds;
    while (monotonic_seconds() < until) {
      if (std::optional<Received> r = peer_.next(0.02)) {
        if (r->json.is_object() && r->json.value("type", "") == "command") ++findings_.commands;
      }
      if (feed_watchdog && monotonic_seconds() - last_control_ > 0.7) send_control();
    }
    peer_.forget();
  }

  void speak(bool push_to_talk) {
    const Clip& clip = clips_[pick(clips_.size())];
    wanted_.enabled = true;
    wanted_.mode = push_to_talk ? "ptt" : "continuous";
    wanted_.ptt = push_to_talk;
    send_control();
    testing::ChildProcess player = mic_.play(clip.samples);
    const double length = static_cast<double>(clip.samples.size()) / 16000.0;
    // A tap: released at some point of the speech, or after it.
    pump(push_to_talk ? uniform(0.2, length + 0.5) : length + 0.5);
    if (push_to_talk) {
      wanted_.ptt = false;
      send_control();
    }
    findings_.spoken += clip.spell_words;
    player.wait_exit(length + 5.0);
  }

  void switch_device() {
    // The default, the two devices of the virtual microphone, and one that does not exist.
    static const std::optional<int> DEVICES[] = {std::nullopt, 0, 1, 7};
    wanted_.device = DEVICES[pick(4)];
    send_control();
  }

  void flood() {
    Flood flood(peer_, 300, 100, 0.1);
    flood.set_control(peer_.control(wanted_.generation, wanted_.enabled, wanted_.mode, wanted_.ptt, wanted_.device));
    flood.start();
    const double until = monotonic_seconds() + 5.0;
    while (!flood.done() && monotonic_seconds() < until) pump(0.05);
    flood.stop();
  }

  // The audio server frozen while the worker opens (or closes) the microphone, for
  // up to 6 s: the guardian stands in meanwhile. Always well under libpulse's 30 s.
  void hang(bool opening) {
    if (opening) {
      wanted_.enabled = true;
      wanted_.mode = "continuous";
      send_control();
      pump(0.5);
    }
    mic_.freeze();
    wanted_.enabled = opening;
    ++wanted_.generation;
    send_control();
    pump(uniform(0.3, 6.0));
    mic_.thaw();
  }

  // The game sends nothing for 2.5 s while enabled: the watchdog closes the microphone.
  void silence() {
    wanted_.enabled = true;
    send_control();
    pump(2.5, false);
  }

  struct Wanted {
    std::int64_t generation = 1;
    bool enabled = false;
    std::string mode = "continuous";
    bool ptt = false;
    std::optional<int> device;
  };

  testing::VirtualMicrophone& mic_;
  const std::vector<Clip>& clips_;
  std::mt19937& random_;
  Findings& findings_;
  GamePeer peer_;
  Wanted wanted_;
  double last_control_ = 0.0;
};

// Where a demo that did not end well stood: whether its worker, the console
// and the console's other children still ran (their /proc states: R, S, D, Z;
// "gone") and the console's last lines. Its standard error, its worker's too,
// follows as the finding's output.
std::string demo_evidence(testing::PlainConsole& console, const std::string& worker_line) {
  const auto state_of = [](pid_t pid) {
    const char state = live::process_stat(std::to_string(pid)).state;
    return state != 0 ? std::string("state ") + state : std::string("gone");
  };
  const pid_t worker = std::stoi(worker_line.substr(worker_line.find('=') + 1));  // "worker pid=N client_port=P"
  std::ostringstream out;
  out << "; its worker (pid " << worker << ") " << state_of(worker);
  for (const pid_t child : live::child_pids(console.pid())) {
    std::string name = testing::read_text("/proc/" + std::to_string(child) + "/comm");
    if (child != worker) out << ", " << name.substr(0, name.find('\n')) << " (pid " << child << ") " << state_of(child);
  }
  out << ", voice-console (pid " << console.pid() << ") ";
  if (const std::optional<int> status = console.wait_exit(0.0)) {
    out << "exited with status " << *status;
  } else {
    out << state_of(console.pid());
  }
  out << "\nthe console's last lines:";
  const std::size_t shown = std::min<std::size_t>(console.lines.size(), 12);
  for (std::size_t i = console.lines.size() - shown; i < console.lines.size(); ++i) out << "\n  " << console.lines[i];
  return out.str();
}

// The demo as a user runs it: voice-console --play WAV for `seconds`, then q.
// The seconds count from the worker's first status, as a user sees it start:
// before that the console can only end it by SIGTERM, which a worker not yet
// at its handler dies of (exit 143).
void run_demo(const std::string& wav, double seconds, const std::string& error_log, Findings& findings) {
  ++findings.done["demo --play"];
  testing::PlainConsole console(live::build_path("voice-console"), {"--play", wav}, {}, error_log);
  const std::optional<std::string> pid = console.line_starting("worker pid=", 30.0);
  if (!pid) {
    findings.failures.push_back("the demo's worker did not start");
    return;
  }
  console.line_starting("status", 30.0);
  const double until = monotonic_seconds() + seconds;
  bool ended = false;
  while (!ended && monotonic_seconds() < until) {
    ended = !console.line_starting("command", until - monotonic_seconds()) && console.wait_exit(0.0);
  }
  if (ended) {
    findings.fail("the demo ended before q" + demo_evidence(console, *pid), error_log);
    return;
  }
  console.press("q");
  const double pressed = monotonic_seconds();
  const std::optional<std::string> exit = console.line_starting("exit", 20.0);
  if (exit != "exit 0") {
    std::ostringstream what;
    what << "the demo ended with " << exit.value_or("nothing in 20 s") << " (" << monotonic_seconds() - pressed
         << " s after q)" << demo_evidence(console, *pid);
    findings.fail(what.str(), error_log);
  }
  console.wait_exit(5.0);
}

TEST(LiveSoak, EveryLivePathAgainAndAgainUntilTheTimeIsUp) {
  const double seconds = soak_seconds();
  const unsigned seed = std::random_device{}();
  std::cout << "soak: " << seconds << " s, seed " << seed << std::endl;
  std::mt19937 random(seed);
  live::TempDir dir;
  const std::string model = live::synthetic_model(dir.path());
  const std::vector<Clip> clips = render_clips(dir.path());
  const std::string wav = dir.path() + "/speech.wav";  // the last clip, the long speech
  testing::VirtualMicrophone mic;

  Findings findings;
  const double began = monotonic_seconds();
  for (int round = 1; monotonic_seconds() - began < seconds && findings.failures.empty(); ++round) {
    const double left = seconds - (monotonic_seconds() - began);
    if (round % 3 == 2) {
      run_demo(wav, std::min(left, 35.0), dir.path() + "/demo-errors.log", findings);
      continue;
    }
    Game game(mic, clips, random, findings);
    ++findings.workers;
    if (!game.start(model)) {
      findings.fail("worker " + std::to_string(findings.workers) + " did not start within a minute",
                    game.worker_log());
      break;
    }
    game.play(std::min(left, std::uniform_real_distribution<double>(8.0, 40.0)(random)));
    game.end();
  }

  std::cout << "soak: " << monotonic_seconds() - began << " s, " << findings.workers << " workers, "
            << findings.spoken << " spell words spoken to a listening worker, " << findings.commands
            << " commands\n";
  for (const auto& [what, count] : findings.done) std::cout << "  " << what << ": " << count << "\n";
  for (const std::string& failure : findings.failures) ADD_FAILURE() << failure;
}

}  // namespace
}  // namespace voice::soak
