// Long runs of the live worker for the flood and soak tests: synthetic speech
// played through a virtual microphone utterance by utterance, the game's side
// between them (controls repeated every second, generation and mode changes,
// push-to-talk presses and releases, device refreshes while words play), a
// flood of datagrams that the worker must drop, and the tally of spoken spell
// words against the command datagrams that came back.
//
// Each step waits for the worker's answer (the status that shows a control
// taken, the commands of the words just played) instead of keeping to a clock:
// the virtual microphone's own delay grows to seconds on a busy machine, and a
// step on a clock would then cut into audio the worker has not heard yet.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live_test_support.h"
#include "support/virtual_microphone.h"

namespace voice::soak {

// Sanitized builds keep freed memory in quarantine and run several times
// slower: there the memory and heartbeat figures are printed, not judged.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED_BUILD = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED_BUILD = true;
#else
constexpr bool SANITIZED_BUILD = false;
#endif
#else
constexpr bool SANITIZED_BUILD = false;
#endif

using live::GamePeer;
using live::Json;
using live::monotonic_seconds;
using live::Received;

inline const std::vector<std::string> SPELLS = {"огонь", "вода",   "воздух", "электро",
                                                "фаербол", "волна", "ураган", "молния"};

// Spell words said with the normal gap, in one listening mode.
struct Utterance {
  std::vector<std::string> words;
  bool ptt = false;
  bool new_generation = false;  // the game starts a new generation in the pause before it
  int pause_before_ms = 700;    // enough for a segment to end
};

struct PlanOptions {
  std::uint64_t seed = 1;
  int words = 30;
  double ptt_share = 0.25;   // of the utterances
  int long_every = 0;        // every n-th utterance is a stretch of 34-40 words (a rollover); 0: none
  int generation_every = 4;  // every n-th utterance starts a new generation; 0: never
};

// Pauses in the rendered script; utterances are cut out of it and played one
// by one, so these only keep them apart.
constexpr int CHANGE_PAUSE_MS = 2200;


inline std::vector<Utterance> make_plan(const PlanOptions& options) {
  std::mt19937_64 random(options.seed);
  auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  std::vector<Utterance> plan;
  int left = options.words;
  bool previous_ptt = false;
  while (left > 0) {
    Utterance u;
    const int index = static_cast<int>(plan.size());
    const bool long_stretch = options.long_every > 0 && index % options.long_every == options.long_every - 1;
    u.ptt = !long_stretch && std::uniform_real_distribution<double>(0, 1)(random) < options.ptt_share;
    u.new_generation = index > 0 && options.generation_every > 0 && index % options.generation_every == 0;
    const int size = std::min(left, long_stretch ? pick(34, 40) : pick(1, 8));
    for (int i = 0; i < size; ++i) u.words.push_back(SPELLS[static_cast<std::size_t>(pick(0, 7))]);
    if (index == 0 || u.ptt || previous_ptt || u.new_generation) u.pause_before_ms = CHANGE_PAUSE_MS;
    previous_ptt = u.ptt;
    left -= size;
    plan.push_back(std::move(u));
  }
  return plan;
}

inline std::string plan_script(const std::vector<Utterance>& plan) {
  std::string script;
  for (const Utterance& u : plan) {
    script += "|" + std::to_string(u.pause_before_ms);
    for (const std::string& word : u.words) script += " " + word;
    script += " ";
  }
  return script + "|1500";
}

// A datagram mix that the worker must drop, every kind of which would show if
// it were taken: shutdowns of another session, from another port, inside an
// array or padded past the receive buffer, a disabling control of an older
// generation, garbage, deep nesting, invalid UTF-8.
class Flood {
 public:
  Flood(GamePeer& peer, int total, int burst, double interval) : peer_(peer), total_(total), burst_(burst),
                                                                  interval_(interval) {
    other_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(other_, reinterpret_cast<sockaddr*>(&self), sizeof self);
  }
  ~Flood() {
    stop();
    ::close(other_);
  }

  // What a valid control says now; the flood repeats it among the rest.
  void set_control(const Json& control) {
    std::lock_guard<std::mutex> guard(mutex_);
    control_ = control.dump();
  }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int sent() const { return sent_.load(); }
  bool done() const { return sent_.load() >= total_; }

 private:
  std::string item(int i, std::mt19937& random) {
    const std::string& session = peer_.session();
    switch (i % 10) {
      case 0: {
        std::lock_guard<std::mutex> guard(mutex_);
        return control_;
      }
      case 1: {
        std::string garbage(static_cast<std::size_t>(random() % 600 + 1), '\0');
        for (char& c : garbage) c = static_cast<char>(random() & 0xFF);
        return garbage;
      }
      case 2:
        return Json{{"type", "shutdown"}, {"session", session}, {"pad", std::string(20000, 'x')}}.dump();
      case 3: return Json{{"type", "shutdown"}, {"session", session + "-other"}}.dump();
      case 4: return "";  // sent from another port, below
      case 5: return Json::array({Json{{"type", "shutdown"}, {"session", session}}}).dump();
      case 6:
        return Json{{"type", "control"}, {"session", session}, {"generation", 0}, {"enabled", false}}.dump();
      case 7: return std::string(16384, '[');
      case 8: return "{\"type\": \"shutdown\", \"session\": \"" + session + "\xff\xfe\"}";
      default: return i % 20 == 9 ? "null" : "42";
    }
  }

  void run() {
    std::mt19937 random(7);
    sockaddr_in worker{};
    worker.sin_family = AF_INET;
    worker.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    worker.sin_port = htons(peer_.worker_port());
    const std::string from_elsewhere = Json{{"type", "shutdown"}, {"session", peer_.session()}}.dump();
    while (!stopping_ && sent_.load() < total_) {
      for (int b = 0; b < burst_ && sent_.load() < total_; ++b) {
        const int i = sent_.load();
        if (i % 10 == 4) {
          ::sendto(other_, from_elsewhere.data(), from_elsewhere.size(), 0, reinterpret_cast<sockaddr*>(&worker),
                   sizeof worker);
        } else {
          peer_.send_raw(item(i, random));
        }
        sent_.fetch_add(1);
      }
      const double until = monotonic_seconds() + interval_;
      while (!stopping_ && monotonic_seconds() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  GamePeer& peer_;
  int total_;
  int burst_;
  double interval_;
  int other_ = -1;
  std::mutex mutex_;
  std::string control_;
  std::atomic<int> sent_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// User and system CPU seconds that the process has used so far.
inline double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0.0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline long rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Tally {
  int spoken = 0;
  int commanded = 0;
  int lost = 0;
  int doubled = 0;          // commands beyond one per spoken word
  int wrong_generation = 0; // commands stamped with a generation other than the one their word was spoken under
  int id_breaks = 0;        // ids that do not follow the previous one by 1
  int missed_steps = 0;     // controls whose status never came
  int flood_sent = 0;
  double worst_status_gap = 0.0;
  double worst_status_gap_at = 0.0;  // seconds into the audio when it ended
  long rss_before_kb = 0;  // the stream open, nothing decoded yet
  long rss_warm_kb = 0;    // a third into the speech: decoders made, buffers grown
  long rss_after_kb = 0;   // at the end
  double audio_seconds = 0.0;
  double worker_cpu_seconds = 0.0;  // while the speech played
  std::optional<int> exit_code;
  std::string detail;  // the first differences, for the failure message

  Tally& operator+=(const Tally& other) {
    spoken += other.spoken;
    commanded += other.commanded;
    lost += other.lost;
    doubled += other.doubled;
    wrong_generation += other.wrong_generation;
    id_breaks += other.id_breaks;
    missed_steps += other.missed_steps;
    flood_sent += other.flood_sent;
    audio_seconds += other.audio_seconds;
    worker_cpu_seconds += other.worker_cpu_seconds;
    worst_status_gap = std::max(worst_status_gap, other.worst_status_gap);
    if (detail.empty()) detail = other.detail;
    return *this;
  }
};

// One line of figures for the test's output.
inline std::string summary(const Tally& t) {
  std::ostringstream out;
  out << "spoken " << t.spoken << ", commanded " << t.commanded << ", lost " << t.lost << ", doubled " << t.doubled
      << ", wrong generation "
      << t.wrong_generation << ", id breaks " << t.id_breaks << ", missed steps " << t.missed_steps
      << "; worst status gap "
      << static_cast<int>(t.worst_status_gap * 1000) << " ms (ending " << t.worst_status_gap_at
      << " s in); worker CPU " << t.worker_cpu_seconds << " s for "
      << t.audio_seconds << " s of audio";
  if (t.flood_sent > 0) out << "; datagrams sent " << t.flood_sent;
  if (t.rss_before_kb > 0) {
    out << "; RSS " << t.rss_before_kb << " kB before, " << t.rss_warm_kb << " kB warm, " << t.rss_after_kb
        << " kB after";
  }
  return out.str();
}

struct SessionOptions {
  int flood_total = 0;  // datagrams; 0: no flood
  int flood_burst = 100;
  double flood_interval = 0.5;
  double refresh_every = 7.0;  // seconds between refresh_devices; 0: none
};

// One worker with its own virtual microphone and game.
class SoakSession {
 public:
  // Starts the microphone, the model and the worker; `ok()` tells whether the
  // worker reached "disabled".
  SoakSession() {
    model_ = live::synthetic_model(dir_.path());
    testing::WorkerLaunch launch = live::with_model(model_);
    launch.env = mic_.env();
    ok_ = live::start_ready_worker(peer_, model_, launch);
  }
  bool ok() const { return ok_; }
  GamePeer& peer() { return peer_; }
  std::string worker_log() const { return peer_.worker_log(); }

  Tally run(const std::vector<Utterance>& plan, const SessionOptions& options) {
    Tally tally;
    const live::SyntheticSpeech speech = live::render_speech(dir_.path(), plan_script(plan));
    std::size_t expected_words = 0;
    for (const Utterance& u : plan) expected_words += u.words.size();
    if (speech.words.size() != expected_words) {
      tally.detail = "the rendered speech has " + std::to_string(speech.words.size()) + " words, the plan " +
                     std::to_string(expected_words);
      return tally;
    }

    // Where each utterance lies in the rendered audio, and its generation.
    struct Span {
      double start, end;
      std::int64_t generation;
      std::size_t first_word;
    };
    std::vector<Span> spans;
    std::vector<std::int64_t> word_generation;
    std::vector<std::string> word_place;  // for failure messages: utterance, mode, position
    std::int64_t generation = 1;
    std::size_t w = 0;
    for (const Utterance& u : plan) {
      if (u.new_generation) ++generation;
      spans.push_back({speech.words[w].start, speech.words[w + u.words.size() - 1].end, generation, w});
      for (std::size_t i = 0; i < u.words.size(); ++i, ++w) {
        word_generation.push_back(generation);
        word_place.push_back("utterance " + std::to_string(spans.size()) + (u.ptt ? " ptt" : " continuous") +
                             ", word " + std::to_string(i + 1) + " of " + std::to_string(u.words.size()) + ", " +
                             std::to_string(speech.words[w].start - spans.back().start) + " s in");
      }
    }
    auto wanted = [&](std::size_t u, bool held) {
      return peer_.control(spans[u].generation, true, plan[u].ptt ? "ptt" : "continuous", held);
    };

    // The game's side between the steps: read what comes, repeat the wanted
    // control every second, refresh the devices now and then.
    Json current = wanted(0, false);
    Flood flood(peer_, options.flood_total, options.flood_burst, options.flood_interval);
    flood.set_control(current);
    double last_sent = 0.0;
    double last_refresh = monotonic_seconds();
    bool refreshing = false;  // only while an utterance plays
    std::size_t commands_seen = 0;
    std::size_t read = 0;
    auto set_wanted = [&](const Json& control) {
      current = control;
      flood.set_control(current);
      peer_.send(current);
      last_sent = monotonic_seconds();
    };
    auto pump = [&] {
      if (monotonic_seconds() - last_sent >= 1.0) {
        peer_.send(current);
        last_sent = monotonic_seconds();
      }
      if (refreshing && options.refresh_every > 0 && monotonic_seconds() - last_refresh >= options.refresh_every) {
        peer_.send(peer_.message("refresh_devices"));
        last_refresh = monotonic_seconds();
      }
      peer_.next(0.01);
      for (; read < peer_.log().size(); ++read) {
        const Json& j = peer_.log()[read].json;
        if (j.is_object() && j.value("type", "") == "command") ++commands_seen;
      }
    };
    auto wait_until = [&](const std::function<bool()>& done, double timeout) {
      const double deadline = monotonic_seconds() + timeout;
      while (!done() && monotonic_seconds() < deadline) pump();
      return done();
    };
    auto status_seen_since = [&](std::size_t from, const std::function<bool(const Json&)>& accept) {
      for (std::size_t i = from; i < peer_.log().size(); ++i) {
        const Json& j = peer_.log()[i].json;
        if (j.is_object() && j.value("type", "") == "status" && accept(j)) return true;
      }
      return false;
    };
    // Sends `control` and waits for the status that shows it taken.
    auto take = [&](const Json& control, const std::string& state) {
      const std::size_t from = peer_.log().size();
      set_wanted(control);
      const std::int64_t g = control["generation"];
      return wait_until(
          [&] { return status_seen_since(from, [&](const Json& j) { return j["state"] == state && j["generation"] == g; }); },
          5.0);
    };

    mic_.wait_warm();
    peer_.drain();
    peer_.forget();
    const double began = monotonic_seconds();
    const double cpu_before = cpu_seconds(peer_.worker().pid());
    tally.rss_before_kb = rss_kb(peer_.worker().pid());
    if (!take(current, plan[0].ptt ? "disabled" : "ready")) {
      tally.detail = "the worker did not take the first control";
      return tally;
    }
    if (options.flood_total > 0) flood.start();

    for (std::size_t u = 0; u < plan.size(); ++u) {
      const bool change = u > 0 && (plan[u].ptt != plan[u - 1].ptt || plan[u].new_generation);
      if (change && !take(wanted(u, false), plan[u].ptt ? "disabled" : "ready")) {
        ++tally.missed_steps;
        tally.detail += "utterance " + std::to_string(u + 1) + ": the change was not taken; ";
      }
      if (plan[u].ptt && !take(wanted(u, true), "ready")) {
        ++tally.missed_steps;
        tally.detail += "utterance " + std::to_string(u + 1) + ": the press did not open the microphone; ";
      }
      // The utterance with a little of the silence around it.
      const auto first = static_cast<std::size_t>(std::max(0.0, spans[u].start - 0.25) * 16000);
      const auto last = std::min(speech.samples.size(), static_cast<std::size_t>((spans[u].end + 0.35) * 16000));
      testing::ChildProcess player =
          mic_.play(std::vector<std::int16_t>(speech.samples.begin() + static_cast<std::ptrdiff_t>(first),
                                              speech.samples.begin() + static_cast<std::ptrdiff_t>(last)));
      tally.audio_seconds += static_cast<double>(last - first) / 16000.0;
      refreshing = !plan[u].ptt;
      wait_until([&] { return player.wait_exit(0.0).has_value(); }, (last - first) / 16000.0 + 10.0);
      refreshing = false;
      // Every word of the utterance answered, or given up on after a while: the
      // microphone's own delay can grow to a second or two on a busy machine.
      const std::size_t answered = spans[u].first_word + plan[u].words.size();
      wait_until([&] { return commands_seen >= answered; }, 4.0);
      if (plan[u].ptt && !take(wanted(u, false), "disabled")) {
        ++tally.missed_steps;
        tally.detail += "utterance " + std::to_string(u + 1) + ": the release was not taken; ";
      }
      if (tally.rss_warm_kb == 0 && spans[u].end >= spans.back().end / 3.0) tally.rss_warm_kb = rss_kb(peer_.worker().pid());
    }
    wait_until([&] { return options.flood_total == 0 || flood.done(); }, 30.0);
    flood.stop();
    wait_until([] { return false; }, 0.5);
    tally.flood_sent = flood.sent();
    tally.rss_after_kb = rss_kb(peer_.worker().pid());
    tally.worker_cpu_seconds = cpu_seconds(peer_.worker().pid()) - cpu_before;

    // Every spoken word against the commands, aligned as two sequences.
    std::vector<const Received*> commands;
    double last_status = began;
    for (const Received& r : peer_.log()) {
      const std::string type = r.json.is_object() ? r.json.value("type", "") : "";
      if (type == "command") commands.push_back(&r);
      if (type == "status") {
        if (r.at - last_status > tally.worst_status_gap) {
          tally.worst_status_gap = r.at - last_status;
          tally.worst_status_gap_at = r.at - began;
        }
        last_status = r.at;
      }
    }
    tally.spoken = static_cast<int>(speech.words.size());
    tally.commanded = static_cast<int>(commands.size());
    const std::size_t n = speech.words.size();
    const std::size_t m = commands.size();
    std::vector<std::vector<int>> common(n + 1, std::vector<int>(m + 1, 0));
    for (std::size_t i = n; i-- > 0;) {
      for (std::size_t j = m; j-- > 0;) {
        common[i][j] = speech.words[i].word == commands[j]->json["word"]
                           ? common[i + 1][j + 1] + 1
                           : std::max(common[i + 1][j], common[i][j + 1]);
      }
    }
    std::ostringstream detail;
    int shown = 0;
    for (std::size_t i = 0, j = 0; i < n || j < m;) {
      if (i < n && j < m && speech.words[i].word == commands[j]->json["word"] &&
          common[i][j] == common[i + 1][j + 1] + 1) {
        if (commands[j]->json["generation"] != word_generation[i]) {
          ++tally.wrong_generation;
          if (shown++ < 8) detail << "word " << i << " (" << speech.words[i].word << " at " << speech.words[i].start
                                  << " s, " << word_place[i] << ") came under generation "
                                  << commands[j]->json["generation"] << "; ";
        }
        ++i;
        ++j;
      } else if (j < m && (i == n || common[i][j + 1] >= common[i + 1][j])) {
        ++tally.doubled;
        if (shown++ < 8) detail << "extra command " << commands[j]->json["word"] << " at " << commands[j]->at - began
                                << " s; ";
        ++j;
      } else {
        ++tally.lost;
        if (shown++ < 8) detail << "lost word " << i << " (" << speech.words[i].word << " at " << speech.words[i].start
                                << " s, " << word_place[i] << "); ";
        ++i;
      }
    }
    for (std::size_t j = 1; j < m; ++j) {
      if (commands[j]->json["id"].get<std::int64_t>() != commands[j - 1]->json["id"].get<std::int64_t>() + 1)
        ++tally.id_breaks;
    }
    tally.detail += detail.str();
    if (const char* dump = std::getenv("SOAK_DUMP")) {
      std::ofstream out(std::string(dump) + "." + std::to_string(peer_.worker().pid()));
      for (std::size_t i = 0; i < n; ++i)
        out << "spoken " << i << " " << speech.words[i].word << " " << speech.words[i].start << " "
            << speech.words[i].end << " " << word_place[i] << "\n";
      for (const Received& r : peer_.log()) out << (r.at - began) << " " << r.bytes.substr(0, 200) << "\n";
    }

    // Still alive after everything it had to drop, and out with 0 on shutdown.
    if (std::optional<int> early = peer_.worker().wait_exit(0.0)) {
      tally.exit_code = early;
      tally.detail += "the worker ended before its shutdown";
      return tally;
    }
    peer_.send(peer_.message("shutdown"));
    tally.exit_code = peer_.worker().wait_exit(3.0);
    return tally;
  }

 private:
  live::TempDir dir_;
  std::string model_;
  testing::VirtualMicrophone mic_;
  GamePeer peer_;
  bool ok_ = false;
};

inline void report(const std::string& name, const Tally& t) { std::cout << name << ": " << summary(t) << std::endl; }

struct FloodRun {
  std::uint64_t seed = 1;
  int words = 20;    // spell words spoken while the flood runs
  int datagrams = 1000;
  int burst = 100;   // datagrams sent back to back
  double interval = 1.0;  // seconds between bursts
};

// One worker hears `words` spell words, continuous and push-to-talk, across
// generation changes and device refreshes, while the flood runs; the flood must
// change nothing: every word once under its generation, every step taken, the
// heartbeat steady, memory flat, and exit 0 on the shutdown afterwards.
inline void expect_flood_changes_nothing(const std::string& name, const FloodRun& run) {
  SoakSession session;
  ASSERT_TRUE(session.ok()) << session.worker_log();
  PlanOptions plan;
  plan.seed = run.seed;
  plan.words = run.words;
  plan.ptt_share = 0.3;
  plan.generation_every = 3;
  SessionOptions options;
  options.flood_total = run.datagrams;
  options.flood_burst = run.burst;
  options.flood_interval = run.interval;
  options.refresh_every = 5.0;
  const Tally t = session.run(make_plan(plan), options);
  report(name, t);

  EXPECT_EQ(t.flood_sent, run.datagrams);
  EXPECT_EQ(t.lost, 0) << t.detail;
  EXPECT_EQ(t.doubled, 0) << t.detail;
  EXPECT_EQ(t.wrong_generation, 0) << t.detail;
  EXPECT_EQ(t.id_breaks, 0);
  EXPECT_EQ(t.missed_steps, 0) << t.detail;
  if (!SANITIZED_BUILD) {
    EXPECT_LT(t.worst_status_gap, 0.3);
    EXPECT_LT(t.rss_after_kb - t.rss_warm_kb, 2048) << "kB of growth after the first third of the speech";
  }
  EXPECT_EQ(t.exit_code, 0) << t.detail;
}

}  // namespace voice::soak
