// perf-harness: the live worker measured with synthetic speech through a
// virtual microphone (a private PulseAudio server) and a game peer on UDP.
//
//   perf-harness latency   time from each spell word's true end to its command
//                          datagram, split into the recognizer's own wait and the
//                          pipeline (queue, decoding, send)
//   perf-harness idle      CPU of the worker process disabled, and enabled in silence
//   perf-harness soak      RSS of the worker process over speech, silence and rollovers
//   perf-harness startup   time from the worker's process start to its first
//                          "disabled" status, beside its model proof alone and
//                          a start whose passed proof is remembered
//   perf-harness baselines our recognizer against naive clients of libvosk on the
//                          same speech, offline: right, missed, wrong and extra
//                          spell words, latency from the word's end, CPU per
//                          second of audio, and how the partial hypotheses flicker
//
// Every subcommand takes --model DIR to use another model directory (one that
// decodes the synthetic speech) in place of the synthetic model it writes.
// `latency` runs the real Worker inside this process so that it can read the
// capture stamp of the frame behind each command; `idle`, `soak` and `startup`
// measure the real build/voice-worker process from /proc.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "recognition/recognizer.h"
#include "recognition/recognizer_probe.h"
#include "recognition/vocabulary.h"
#include "harness/baselines.h"
#include "support/game_peer.h"
#include "support/temp_dir.h"
#include "support/virtual_microphone.h"
#include "tools/synthetic_speech/synthetic_speech.h"
#include "worker/model_check.h"
#include "worker/worker.h"

namespace voice {

// This program's own white-box access to the Worker: the latency run puts a
// recording wrapper around the speech model after start-up.
struct WorkerProbe {
  static std::mutex& lock(Worker& w) { return w.lock; }
  static std::unique_ptr<SpeechModel>& speech_model(Worker& w) { return w.speech_model; }
  static std::unique_ptr<SpellRecognizer>& recognizer(Worker& w) { return w.recognizer; }
};

}  // namespace voice

namespace {

using voice::Json;
using voice::testing::ChildProcess;
using voice::testing::GamePeer;
using voice::testing::monotonic_seconds;
using voice::testing::Received;
using voice::testing::TempDir;
using voice::testing::VirtualMicrophone;

constexpr const char* SESSION = "perf";

std::string worker_program() { return std::string(VOICE_WORKER_BUILD_DIR) + "/voice-worker"; }

// ---- Small helpers ----

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  // Nearest rank: the smallest value with at least p% of the values at or below it.
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

void print_distribution(const char* name, const std::vector<double>& values) {
  if (values.empty()) {
    std::printf("  %-34s no values\n", name);
    return;
  }
  std::printf("  %-34s p50 %8.2f  p90 %8.2f  p99 %8.2f  max %8.2f ms\n", name, percentile(values, 50),
              percentile(values, 90), percentile(values, 99), *std::max_element(values.begin(), values.end()));
}

Json control(bool enabled) {
  return Json{{"type", "control"}, {"session", SESSION}, {"generation", 1}, {"enabled", enabled},
              {"mode", "continuous"}, {"ptt", false}, {"device", nullptr}};
}

bool has_type(const Json& j, const char* type) { return j.is_object() && j.value("type", "") == type; }

std::optional<Received> wait_state(GamePeer& peer, const std::string& state, double timeout) {
  return peer.wait_status([&](const Json& j) { return j.value("state", "") == state; }, timeout);
}

void set_client_env(const VirtualMicrophone& mic) {
  for (const std::string& entry : mic.env()) {
    const auto eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
}

// The model to run on: `given` when set, else a synthetic one written into dir.
std::filesystem::path model_dir(const std::filesystem::path& dir, bool follow_partials, const std::string& given) {
  if (!given.empty()) return given;
  const auto model = dir / "model";
  voice::synthetic::write_model(model, {.follow_partials = follow_partials});
  return model;
}

// CPU ticks (user + system) of a process or one of its threads, from /proc.
std::optional<std::int64_t> cpu_ticks(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  // After the command name: state is field 3, utime field 14, stime field 15.
  if (f.size() < 13) return std::nullopt;
  return std::stoll(f[11]) + std::stoll(f[12]);
}

std::string thread_name(pid_t pid, const std::string& tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + tid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Nanoseconds that a thread has run, from its schedstat (exact, where the
// tick-sampled utime and stime of a thread that wakes briefly miss most of it).
std::optional<std::int64_t> run_ns(const std::string& schedstat_path) {
  std::ifstream in(schedstat_path);
  std::int64_t ns = 0;
  if (!(in >> ns)) return std::nullopt;
  return ns;
}

struct CpuReading {
  std::int64_t ticks = 0;                          // utime + stime of the process
  std::map<std::string, std::int64_t> thread_ns;   // "tid name" -> run time
};

CpuReading read_cpu(pid_t pid) {
  CpuReading reading;
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto ticks = cpu_ticks(proc + "/stat");
  if (!ticks) throw std::runtime_error("cannot read " + proc + "/stat");
  reading.ticks = *ticks;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/task", ignored)) {
    const std::string tid = entry.path().filename().string();
    if (auto ns = run_ns(entry.path().string() + "/schedstat")) reading.thread_ns[tid + " " + thread_name(pid, tid)] = *ns;
  }
  return reading;
}

std::optional<long> status_kb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return std::nullopt;
}

// Reads datagrams for `seconds`, sending a control every second while `enabled`,
// as the game does; `each` sees every datagram.
void converse(GamePeer& peer, double seconds, bool enabled, const std::function<void(const Received&)>& each = {}) {
  static double next_control = 0.0;
  const double until = monotonic_seconds() + seconds;
  for (double now = monotonic_seconds(); now < until; now = monotonic_seconds()) {
    if (enabled && now >= next_control) {
      peer.send(control(true));
      next_control = now + 1.0;
    }
    const double left = std::min(until, next_control) - now;
    if (auto received = peer.next(std::max(0.0, std::min(left, 0.2)))) {
      if (each) each(*received);
    }
  }
  peer.forget();
}

// Starts build/voice-worker on the synthetic model with the virtual microphone
// as its only input and waits until it is idle and disabled.
void start_worker(GamePeer& peer, const VirtualMicrophone& mic, const std::filesystem::path& model) {
  voice::testing::WorkerLaunch launch;
  launch.model = model.string();
  launch.session = SESSION;
  launch.env = mic.env();
  peer.start(worker_program(), launch);
  if (!wait_state(peer, "disabled", 60.0)) throw std::runtime_error("the worker did not finish its start-up");
}

void enable(GamePeer& peer, const VirtualMicrophone& mic) {
  mic.wait_warm();
  peer.send(control(true));
  if (!wait_state(peer, "ready", 20.0)) throw std::runtime_error("the worker did not open the microphone");
}

// ---- latency ----

// CPU time of the calling thread, in seconds.
double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// The frame that the decoder was given last, with the capture stamp that the
// recognizer holds for it and when it reached the decoder.
struct FedFrame {
  double captured = NAN;
  double fed = NAN;
  double fed_cpu = NAN;  // the worker thread's CPU time then
  std::array<std::int16_t, voice::FRAME_SAMPLES> samples{};
};

class RecordingDecoder final : public voice::SpeechDecoder {
 public:
  RecordingDecoder(std::unique_ptr<voice::SpeechDecoder> inner, FedFrame& last, voice::SpellRecognizer*& owner)
      : inner_(std::move(inner)), last_(last), owner_(owner) {}
  bool accept_waveform(std::span<const std::uint8_t> pcm) override {
    const double now = voice::steady_seconds();
    const double captured = owner_ ? voice::RecognizerProbe::last_capture(*owner_).value_or(NAN) : NAN;
    // While a rollover's replay is caught up, several frames reach the decoder in one feed: they keep the first call's time.
    if (!(captured == last_.captured)) {
      last_.fed = now;
      last_.fed_cpu = thread_cpu_seconds();
    }
    last_.captured = captured;
    std::memcpy(last_.samples.data(), pcm.data(), std::min(pcm.size(), sizeof last_.samples));
    return inner_->accept_waveform(pcm);
  }
  std::string result() override { return inner_->result(); }
  std::string partial_result() override { return inner_->partial_result(); }
  std::string final_result() override { return inner_->final_result(); }
  void set_partial_words(bool on) override { inner_->set_partial_words(on); }

 private:
  std::unique_ptr<voice::SpeechDecoder> inner_;
  FedFrame& last_;
  voice::SpellRecognizer*& owner_;
};

class RecordingModel final : public voice::SpeechModel {
 public:
  RecordingModel(std::unique_ptr<voice::SpeechModel> inner, FedFrame& last, voice::SpellRecognizer*& owner)
      : inner_(std::move(inner)), last_(last), owner_(owner) {}
  std::unique_ptr<voice::SpeechDecoder> make_decoder() override {
    return std::make_unique<RecordingDecoder>(inner_->make_decoder(), last_, owner_);
  }
  std::optional<std::int64_t> forced_cut_ms() const override { return inner_->forced_cut_ms(); }

 private:
  std::unique_ptr<voice::SpeechModel> inner_;
  FedFrame& last_;
  voice::SpellRecognizer*& owner_;
};

// Where a captured frame lies in the played file: its last 8 samples looked up
// among all 8-sample windows of the file (the noise makes them unique).
class AudioIndex {
 public:
  explicit AudioIndex(const std::vector<std::int16_t>& samples) : samples_(samples) {
    for (std::size_t i = 0; i + WINDOW <= samples.size(); ++i) keys_.push_back({key(&samples[i]), i});
    std::sort(keys_.begin(), keys_.end());
  }
  // The file position (in samples) just after the frame's last sample.
  std::optional<std::size_t> end_of(const std::array<std::int16_t, voice::FRAME_SAMPLES>& frame) const {
    const std::int16_t* tail = frame.data() + voice::FRAME_SAMPLES - WINDOW;
    const std::uint64_t k = key(tail);
    std::optional<std::size_t> found;
    for (auto it = std::lower_bound(keys_.begin(), keys_.end(), std::pair<std::uint64_t, std::size_t>{k, 0});
         it != keys_.end() && it->first == k; ++it) {
      if (!std::equal(tail, tail + WINDOW, samples_.begin() + static_cast<std::ptrdiff_t>(it->second))) continue;
      if (found) return std::nullopt;  // the same 8 samples twice in the file
      found = it->second + WINDOW;
    }
    return found;
  }

 private:
  static constexpr std::size_t WINDOW = 8;
  static std::uint64_t key(const std::int16_t* at) {
    std::uint64_t h = 14695981039346656037ULL;  // FNV-1a over the window's bytes
    for (std::size_t i = 0; i < WINDOW; ++i) {
      h = (h ^ static_cast<std::uint16_t>(at[i])) * 1099511628211ULL;
    }
    return h;
  }
  const std::vector<std::int16_t>& samples_;
  std::vector<std::pair<std::uint64_t, std::size_t>> keys_;
};

struct CommandStamp {
  double sent = NAN;
  double sent_cpu = NAN;
  FedFrame frame;
};

const char* DEFAULT_LATENCY_SCRIPT =
    "(огонь | вода дом | кот воздух | электро мама стол | фаербол | волна | дом ураган кот | молния ||)*20";

int run_latency(const std::string& script, bool follow_partials, const std::string& csv_path,
                const std::string& given_model) {
  TempDir dir("perf-harness");
  VirtualMicrophone mic;
  set_client_env(mic);
  const auto model = model_dir(dir.path(), follow_partials, given_model);
  const voice::synthetic::Speech speech = voice::synthetic::render(script);
  const AudioIndex index(speech.samples);
  std::printf("latency: %zu words, %.1f s of speech, %s\n", speech.words.size(),
              static_cast<double>(speech.samples.size()) / voice::SAMPLE_RATE,
              !given_model.empty() ? ("model " + given_model).c_str()
              : follow_partials    ? "follow-partials model"
                                   : "lagging-partials model (as real models)");

  GamePeer peer;
  voice::Options options;
  options.client_port = peer.port();
  options.session = SESSION;
  options.parent_pid = static_cast<int>(::getpid());
  options.model = model.string();

  FedFrame last_fed;
  voice::SpellRecognizer* recognizer = nullptr;
  std::vector<CommandStamp> stamps;
  stamps.reserve(100000);
  voice::WorkerHooks hooks;
  // Called on the worker's main thread as each command is sent, right after
  // feed() returned the result: the frame given to the decoder last produced it.
  hooks.wall_ms = [&] {
    stamps.push_back({voice::steady_seconds(), thread_cpu_seconds(), last_fed});
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  };
  voice::Worker worker(options, hooks);
  int status = -1;
  std::thread main_thread([&] { status = worker.run(); });
  auto stop_worker = [&] {
    worker.stop();
    main_thread.join();
  };

  try {
    if (!wait_state(peer, "disabled", 60.0)) throw std::runtime_error("the worker did not finish its start-up");
    {
      // The main loop takes this lock on every pass, so it sees the new objects.
      std::lock_guard<std::mutex> guard(voice::WorkerProbe::lock(worker));
      auto& speech_model = voice::WorkerProbe::speech_model(worker);
      auto& live = voice::WorkerProbe::recognizer(worker);
      live.reset();
      speech_model = std::make_unique<RecordingModel>(std::move(speech_model), last_fed, recognizer);
      live = std::make_unique<voice::SpellRecognizer>(*speech_model);
      recognizer = live.get();
    }
    enable(peer, mic);
    peer.forget();
    ChildProcess player = mic.play(speech.samples);
    std::vector<Received> commands;
    int skips = 0;
    const double played_until = monotonic_seconds() + static_cast<double>(speech.samples.size()) / 16000.0 + 30.0;
    while (player.running() && !player.wait_exit(0.0) && monotonic_seconds() < played_until) {
      converse(peer, 1.0, true, [&](const Received& r) {
        if (has_type(r.json, "command")) commands.push_back(r);
        if (has_type(r.json, "status") && r.json.value("message", "") == "Пропуск звука — повторите команду") ++skips;
      });
    }
    converse(peer, 2.0, true, [&](const Received& r) {
      if (has_type(r.json, "command")) commands.push_back(r);
    });
    // Closed first: a stop while the stream closes lets the guardian end the
    // process at once, and the process is this one.
    peer.send(control(false));
    wait_state(peer, "disabled", 10.0);
    stop_worker();

    // Truth: every spell word spoken, in order.
    struct Truth {
      std::string word;
      double end_ms;
    };
    std::vector<Truth> truth;
    for (const auto& w : speech.words) {
      const std::string canonical = voice::canonical_word(w.word);
      if (voice::is_spell_word(canonical)) truth.push_back({canonical, static_cast<double>(w.end_ms)});
    }

    std::vector<double> total, wait, pipeline, queue, processing, processing_cpu, delivery;
    std::map<std::string, std::vector<double>> wait_by_basis, reported_by_basis;
    std::size_t next_truth = 0, unmatched = 0, unplaced = 0;
    std::ofstream csv;
    if (!csv_path.empty()) {
      csv.open(csv_path);
      csv << "id,word,basis,latency_ms,true_end_ms,frame_end_ms,wait_ms,queue_ms,processing_ms,processing_cpu_ms,"
             "delivery_ms,pipeline_ms,total_ms\n";
    }
    for (const Received& command : commands) {
      const auto id = command.json.value("id", std::int64_t{0});
      const std::string word = command.json.value("word", "");
      if (id < 1 || static_cast<std::size_t>(id) > stamps.size()) {
        ++unplaced;
        continue;
      }
      const CommandStamp& stamp = stamps[static_cast<std::size_t>(id) - 1];
      const auto frame_end = index.end_of(stamp.frame.samples);
      if (!frame_end || std::isnan(stamp.frame.captured)) {
        ++unplaced;
        std::printf("  command %lld \"%s\" not placed: its frame is not in the played audio\n",
                    static_cast<long long>(id), word.c_str());
        continue;
      }
      const double frame_end_ms = static_cast<double>(*frame_end) / 16.0;
      // The next spoken occurrence of the word that ended at most 2 s before the
      // frame and not more than 0.6 s after it (the raw path may report early).
      std::optional<std::size_t> match;
      for (std::size_t t = next_truth; t < truth.size() && truth[t].end_ms - frame_end_ms <= 600.0; ++t) {
        if (truth[t].word == word && frame_end_ms - truth[t].end_ms <= 2000.0) {
          match = t;
          break;
        }
      }
      if (!match) {
        ++unplaced;
        std::printf("  command %lld \"%s\" (%s) at %.0f ms of the audio matches no spoken word\n",
                    static_cast<long long>(id), word.c_str(), command.json.value("latency_basis", "").c_str(),
                    frame_end_ms);
        continue;
      }
      const std::size_t t = *match;
      unmatched += t - next_truth;
      next_truth = t + 1;
      const std::string basis = command.json.value("latency_basis", "");
      const bool raw = basis.rfind("hypothesis", 0) == 0;
      const double w = frame_end_ms - truth[t].end_ms;
      const double q = 1000.0 * (stamp.frame.fed - stamp.frame.captured);
      const double p = 1000.0 * (stamp.sent - stamp.frame.fed);
      const double p_cpu = 1000.0 * (stamp.sent_cpu - stamp.frame.fed_cpu);
      const double d = 1000.0 * (command.at - stamp.sent);
      const double pipe = 1000.0 * (command.at - stamp.frame.captured);
      wait.push_back(w);
      queue.push_back(q);
      processing.push_back(p);
      processing_cpu.push_back(p_cpu);
      delivery.push_back(d);
      pipeline.push_back(pipe);
      total.push_back(w + pipe);
      wait_by_basis[raw ? "raw" : "timed"].push_back(w);
      reported_by_basis[raw ? "raw" : "timed"].push_back(command.json.value("latency_ms", 0.0));
      if (csv.is_open()) {
        csv << id << ',' << word << ',' << (raw ? "raw" : "timed") << ',' << command.json.value("latency_ms", 0.0)
            << ',' << truth[t].end_ms << ',' << frame_end_ms << ',' << w << ',' << q << ',' << p << ',' << p_cpu << ','
            << d << ',' << pipe << ',' << w + pipe << '\n';
      }
    }
    unmatched += truth.size() - next_truth;

    std::printf("  spell words spoken %zu, commands %zu, placed %zu, words without a command %zu, "
                "commands not placed %zu, worker exit %d\n",
                truth.size(), commands.size(), total.size(), unmatched, unplaced, status);
    if (skips > 0) std::printf("  the worker showed the audio-skip message in %d statuses\n", skips);
    print_distribution("true end -> command (total)", total);
    print_distribution("  algorithmic wait (audio)", wait);
    for (const auto& [basis, values] : wait_by_basis) {
      print_distribution(("    " + basis + " path (" + std::to_string(values.size()) + ")").c_str(), values);
    }
    print_distribution("  pipeline overhead", pipeline);
    print_distribution("    queue (capture -> decoder)", queue);
    print_distribution("    processing (decoder -> send)", processing);
    print_distribution("      of it on the CPU", processing_cpu);
    print_distribution("    delivery (send -> game socket)", delivery);
    for (const auto& [basis, values] : reported_by_basis) {
      print_distribution(("  latency_ms reported, " + basis).c_str(), values);
    }
    const double p99 = percentile(pipeline, 99);
    std::printf("  pipeline overhead p99 %.2f ms: %s (goal <= 5 ms)\n", p99, p99 <= 5.0 ? "met" : "MISSED");
  } catch (...) {
    if (main_thread.joinable()) stop_worker();
    throw;
  }
  return 0;
}

// ---- idle ----

struct CpuWindow {
  double stat_percent = 0.0;       // from utime + stime
  double schedstat_percent = 0.0;  // the sum over the threads' exact run times
  std::map<std::string, double> thread_percent;
};

CpuWindow cpu_between(const CpuReading& before, const CpuReading& after, double elapsed) {
  CpuWindow window;
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  window.stat_percent = 100.0 * static_cast<double>(after.ticks - before.ticks) / hz / elapsed;
  for (const auto& [name, ns] : after.thread_ns) {
    auto it = before.thread_ns.find(name);
    const std::int64_t was = it == before.thread_ns.end() ? 0 : it->second;
    const double percent = 100.0 * static_cast<double>(ns - was) / 1e9 / elapsed;
    window.thread_percent[name] = percent;
    window.schedstat_percent += percent;
  }
  return window;
}

CpuWindow measure_cpu(GamePeer& peer, double seconds, bool enabled) {
  const pid_t pid = peer.worker().pid();
  const CpuReading before = read_cpu(pid);
  const double start = monotonic_seconds();
  converse(peer, seconds, enabled);
  const CpuReading after = read_cpu(pid);
  return cpu_between(before, after, monotonic_seconds() - start);
}

void print_cpu(const char* phase, const CpuWindow& window, double goal) {
  std::printf("  %-16s %6.3f%% of one core (utime+stime), %6.3f%% (schedstat)", phase, window.stat_percent,
              window.schedstat_percent);
  if (goal > 0) {
    const double worst = std::max(window.stat_percent, window.schedstat_percent);
    std::printf("  goal <= %.0f%%: %s", goal, worst <= goal ? "met" : "MISSED");
  }
  std::printf("\n");
  for (const auto& [name, percent] : window.thread_percent) std::printf("      thread %-28s %6.3f%%\n", name.c_str(), percent);
}

int run_idle(double seconds, const std::string& given_model) {
  TempDir dir("perf-harness");
  VirtualMicrophone mic;
  const auto model = model_dir(dir.path(), false, given_model);
  // Speech for the last phase: the latency script, cut to the phase's length.
  std::vector<std::int16_t> speech = voice::synthetic::render(DEFAULT_LATENCY_SCRIPT).samples;
  speech.resize(std::min(speech.size(), static_cast<std::size_t>((seconds + 2.0) * voice::SAMPLE_RATE)));
  GamePeer peer;
  start_worker(peer, mic, model);
  std::printf("idle: worker pid %d, %.0f s per phase, model %s\n", peer.worker().pid(), seconds,
              given_model.empty() ? "synthetic" : given_model.c_str());
  converse(peer, 2.0, false);
  const CpuWindow disabled = measure_cpu(peer, seconds, false);
  print_cpu("disabled", disabled, 1.0);
  enable(peer, mic);
  converse(peer, 2.0, true);
  const CpuWindow silence = measure_cpu(peer, seconds, true);
  print_cpu("enabled, silent", silence, 0.0);
  ChildProcess player = mic.play(speech);
  converse(peer, 1.0, true);  // the speech's lead-in silence, and the player's start
  const CpuWindow speaking = measure_cpu(peer, seconds, true);
  print_cpu("enabled, speech", speaking, 0.0);
  player.wait_exit(10.0);
  peer.send(Json{{"type", "shutdown"}, {"session", SESSION}});
  peer.worker().wait_exit(5.0);
  return 0;
}

// ---- startup ----

// The start-up's messages around the model: the first is shown as the proof
// begins, the second right after the real load.
constexpr const char* LOADING_LIBRARIES = "Загрузка библиотек распознавания";
constexpr const char* CHECKING_DEVICES = "Проверка аудиоустройств macOS";

// One start of the worker process, in seconds from the spawn: its first
// status, the start and the end of the model's proof and load, and the first
// "disabled" status; RSS then.
struct StartupTimes {
  double first_status = NAN;
  double model_begun = NAN;
  double model_ready = NAN;
  double disabled = NAN;
  long rss_kb = 0;
};

// `cache`: the worker's cache folder, where a remembered pass lets it skip
// the proof; when empty, one of the peer's own that holds nothing yet.
StartupTimes time_startup(const VirtualMicrophone& mic, const std::filesystem::path& model,
                          const std::filesystem::path& cache = {}) {
  GamePeer peer;
  voice::testing::WorkerLaunch launch;
  launch.model = model.string();
  launch.session = SESSION;
  launch.env = mic.env();
  if (!cache.empty()) launch.env.push_back("XDG_CACHE_HOME=" + cache.string());
  launch.parent_pid = static_cast<int>(::getpid());
  StartupTimes times;
  const double spawned = monotonic_seconds();
  peer.start(worker_program(), launch);
  while (std::isnan(times.disabled)) {
    const auto received = peer.next(std::max(0.0, spawned + 120.0 - monotonic_seconds()));
    if (!received) throw std::runtime_error("the worker did not finish its start-up:\n" + peer.worker_log());
    if (!has_type(received->json, "status")) continue;
    const double at = received->at - spawned;
    const std::string state = received->json.value("state", "");
    const std::string message = received->json.value("message", "");
    if (state == "error") throw std::runtime_error("the worker's start-up failed: " + message);
    if (std::isnan(times.first_status)) times.first_status = at;
    if (std::isnan(times.model_begun) && message == LOADING_LIBRARIES) times.model_begun = at;
    if (std::isnan(times.model_ready) && message == CHECKING_DEVICES) times.model_ready = at;
    if (state == "disabled") {
      times.disabled = at;
      times.rss_kb = status_kb(peer.worker().pid(), "VmRSS").value_or(0);
    }
  }
  peer.send(Json{{"type", "shutdown"}, {"session", SESSION}});
  peer.worker().wait_exit(10.0);
  return times;
}

// The worker's proof of the model alone, as its start-up runs it (wall seconds).
double time_proof(const std::filesystem::path& model) {
  const double start = monotonic_seconds();
  voice::verify_model(model.string(), worker_program());
  return monotonic_seconds() - start;
}

int run_startup(int runs, const std::string& given_model) {
  TempDir dir("perf-harness");
  VirtualMicrophone mic;
  const auto model = model_dir(dir.path(), false, given_model);
  mic.wait_warm();
  std::printf(
      "startup: %d starts of voice-worker, each followed by a start whose pass is remembered and by its model proof "
      "alone, model %s\n",
      runs, given_model.empty() ? "synthetic" : given_model.c_str());
  const std::filesystem::path cache = dir.path() / "cache";
  // Warms the page cache, as a player's second start would find it, and remembers the pass.
  time_startup(mic, model, cache);
  std::vector<double> first, begun, ready, inside, disabled, remembered, proof, rss;
  for (int i = 0; i < runs; ++i) {
    const StartupTimes t = time_startup(mic, model);
    remembered.push_back(1000.0 * time_startup(mic, model, cache).disabled);
    first.push_back(1000.0 * t.first_status);
    begun.push_back(1000.0 * t.model_begun);
    ready.push_back(1000.0 * t.model_ready);
    inside.push_back(1000.0 * (t.model_ready - t.model_begun));
    disabled.push_back(1000.0 * t.disabled);
    rss.push_back(static_cast<double>(t.rss_kb));
    proof.push_back(1000.0 * time_proof(model));
  }
  std::vector<double> without;
  for (std::size_t i = 0; i < disabled.size(); ++i) without.push_back(disabled[i] - proof[i]);
  print_distribution("process start -> first status", first);
  print_distribution("  -> proof begins", begun);
  print_distribution("  -> model proved and loaded", ready);
  print_distribution("  -> first \"disabled\" status", disabled);
  print_distribution("proof and load in the worker", inside);
  print_distribution("the model's proof alone", proof);
  print_distribution("start-up without the proof", without);
  print_distribution("\"disabled\" with a remembered pass", remembered);
  const double share = percentile(proof, 50) / percentile(without, 50);
  const double remembered_share = percentile(remembered, 50) / percentile(without, 50) - 1.0;
  std::printf("  the proof adds %.0f%% to the start-up without it, a remembered pass %+.0f%% (medians); RSS at "
              "\"disabled\" %.0f kB (median)\n",
              100.0 * share, 100.0 * remembered_share, percentile(rss, 50));
  return 0;
}

// ---- soak ----

// One cycle: 40 s of unbroken speech (one decoder rollover at 24 s), short
// commands each in its own segment, then 10 s of quiet.
const char* SOAK_CYCLE =
    "(огонь дом вода кот воздух стол электро мама фаербол окно волна игра ураган сад молния книга)*3 "
    "| огонь | вода | молния | ураган |10000";

int run_soak(double minutes, double sample_every, const std::string& csv_path, const std::string& given_model) {
  TempDir dir("perf-harness");
  VirtualMicrophone mic;
  const auto model = model_dir(dir.path(), false, given_model);
  const voice::synthetic::Speech cycle = voice::synthetic::render(SOAK_CYCLE);
  std::vector<std::string> expected;
  for (const auto& w : cycle.words) {
    const std::string canonical = voice::canonical_word(w.word);
    if (voice::is_spell_word(canonical)) expected.push_back(canonical);
  }
  const std::size_t spell_per_cycle = expected.size();
  const double cycle_s = static_cast<double>(cycle.samples.size()) / voice::SAMPLE_RATE;

  GamePeer peer;
  start_worker(peer, mic, model);
  const pid_t pid = peer.worker().pid();
  std::printf("soak: worker pid %d, %.1f min, cycles of %.1f s with %zu spell words, model %s\n", pid, minutes,
              cycle_s, spell_per_cycle, given_model.empty() ? "synthetic" : given_model.c_str());
  enable(peer, mic);

  struct Sample {
    double t;
    long rss_kb;
    int cycle;
  };
  std::vector<Sample> samples;
  std::size_t commands = 0;
  int cycles = 0;
  const double start = monotonic_seconds();
  const double end = start + minutes * 60.0;
  const CpuReading cpu_before = read_cpu(pid);
  double next_sample = start;
  // Each cycle's commands against its spell words: a word reported twice or not at all.
  int off_cycles = 0;
  auto check_cycle = [&](const std::vector<std::string>& heard) {
    if (heard == expected) return;
    ++off_cycles;
    std::string text;
    for (const auto& w : heard) text += (text.empty() ? "" : " ") + w;
    std::printf("  cycle %d: %zu commands, not the %zu spell words played: %s\n", cycles, heard.size(),
                expected.size(), text.c_str());
  };
  while (monotonic_seconds() < end) {
    ChildProcess player = mic.play(cycle.samples);
    ++cycles;
    std::vector<std::string> heard;
    while (!player.wait_exit(0.0)) {
      converse(peer, std::min(1.0, sample_every), true, [&](const Received& r) {
        if (!has_type(r.json, "command")) return;
        ++commands;
        heard.push_back(r.json.value("word", ""));
      });
      if (monotonic_seconds() >= next_sample) {
        if (auto rss = status_kb(pid, "VmRSS")) samples.push_back({monotonic_seconds() - start, *rss, cycles});
        next_sample += sample_every;
      }
      if (!peer.worker().running() || peer.worker().wait_exit(0.0)) throw std::runtime_error("the worker ended");
    }
    check_cycle(heard);
  }
  converse(peer, 2.0, true, [&](const Received& r) {
    if (has_type(r.json, "command")) ++commands;
  });
  const CpuReading cpu_after = read_cpu(pid);
  const double elapsed = monotonic_seconds() - start;
  peer.send(Json{{"type", "shutdown"}, {"session", SESSION}});
  peer.worker().wait_exit(5.0);

  if (!csv_path.empty()) {
    std::ofstream csv(csv_path);
    csv << "seconds,rss_kb,cycle\n";
    for (const Sample& s : samples) csv << s.t << ',' << s.rss_kb << ',' << s.cycle << '\n';
  }
  // Warm-up: the first two cycles (the first rollover, the decoder's buffers at full size).
  std::vector<Sample> settled;
  for (const Sample& s : samples) {
    if (s.cycle > 2) settled.push_back(s);
  }
  const CpuWindow cpu = cpu_between(cpu_before, cpu_after, elapsed);
  std::printf("  cycles %d (%d with other commands than words), commands %zu of %zu spell words played, "
              "CPU %.1f%% of one core over the soak\n",
              cycles, off_cycles, commands, spell_per_cycle * static_cast<std::size_t>(cycles), cpu.stat_percent);
  if (!samples.empty()) {
    std::printf("  RSS first sample %ld kB, end of cycle 2 ", samples.front().rss_kb);
    long end_of_warmup = samples.front().rss_kb;
    for (const Sample& s : samples) {
      if (s.cycle <= 2) end_of_warmup = s.rss_kb;
    }
    std::printf("%ld kB, last %ld kB\n", end_of_warmup, samples.back().rss_kb);
  }
  if (settled.size() >= 2) {
    long lo = settled.front().rss_kb, hi = lo;
    double st = 0, sr = 0, stt = 0, str = 0;
    for (const Sample& s : settled) {
      lo = std::min(lo, s.rss_kb);
      hi = std::max(hi, s.rss_kb);
      st += s.t;
      sr += static_cast<double>(s.rss_kb);
      stt += s.t * s.t;
      str += s.t * static_cast<double>(s.rss_kb);
    }
    const double n = static_cast<double>(settled.size());
    const double slope = (n * str - st * sr) / (n * stt - st * st);  // kB per second
    std::printf("  after warm-up: %zu samples, RSS %ld..%ld kB (spread %ld kB), trend %+.1f kB/min\n", settled.size(),
                lo, hi, hi - lo, slope * 60.0);
    // The low point of each cycle, where the decoders and the hypotheses are smallest.
    std::map<int, long> lows;
    for (const Sample& s : settled) lows[s.cycle] = lows.contains(s.cycle) ? std::min(lows[s.cycle], s.rss_kb) : s.rss_kb;
    std::string text;
    for (const auto& [cycle, low] : lows) text += " " + std::to_string(low);
    std::printf("  lowest RSS of each cycle after warm-up (kB):%s\n", text.c_str());
  } else {
    std::printf("  too short for a trend after the two warm-up cycles\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The worker runs inside this program and proves its model with it.
  if (voice::is_model_proof(argc, argv)) voice::run_model_proof(argc, argv);
  CLI::App app{"The live worker's latency, idle cost and memory, measured with synthetic speech"};
  app.require_subcommand(1);
  // Accepted before or after the subcommand.
  app.fallthrough();
  std::string given_model;
  app.add_option("--model", given_model,
                 "model directory to use instead of the synthetic one; it must decode the synthetic speech")
      ->check(CLI::ExistingDirectory);

  std::string script = DEFAULT_LATENCY_SCRIPT;
  bool follow_partials = false;
  std::string latency_csv;
  auto* latency = app.add_subcommand("latency", "time from each spell word's end to its command datagram");
  latency->add_option("--script", script, "synthetic-speech script to play")->capture_default_str();
  latency->add_flag("--follow-partials", follow_partials, "model whose partial word times follow the audio");
  latency->add_option("--csv", latency_csv, "write one line per command to this file");

  double idle_seconds = 60.0;
  auto* idle = app.add_subcommand("idle", "CPU of the worker disabled, and enabled in silence");
  idle->add_option("--seconds", idle_seconds, "length of each phase")->capture_default_str();

  double soak_minutes = 20.0;
  double sample_every = 5.0;
  std::string soak_csv;
  auto* soak = app.add_subcommand("soak", "RSS of the worker over speech, silence and rollovers");
  soak->add_option("--minutes", soak_minutes, "length of the soak")->capture_default_str();
  soak->add_option("--sample-every", sample_every, "seconds between RSS samples")->capture_default_str();
  soak->add_option("--csv", soak_csv, "write the RSS samples to this file");

  voice::harness::BaselineRun baselines_run{.script = voice::harness::CONFUSABLE_SCRIPT};
  bool plain = false;
  int startup_runs = 5;
  auto* startup = app.add_subcommand("startup", "time from the worker's start to \"disabled\", beside its model proof");
  startup->add_option("--runs", startup_runs, "starts to time (after one to warm the page cache)")->capture_default_str();

  auto* baselines = app.add_subcommand("baselines", "our recognizer beside naive clients of libvosk, offline");
  baselines->add_option("--script", baselines_run.script, "synthetic-speech script (default: the confusable one, or the latency one with --plain)");
  baselines->add_flag("--plain", plain, "the plain lexicon instead of the confusable one");
  baselines->add_flag("--follow-partials", baselines_run.follow_partials, "model whose partial word times follow the audio");
  baselines->add_option("--seeds", baselines_run.seeds, "render the script with seeds 1..N")->capture_default_str();

  CLI11_PARSE(app, argc, argv);
  baselines_run.confusable = !plain;
  baselines_run.model = given_model;
  if (plain && baselines->count("--script") == 0) baselines_run.script = DEFAULT_LATENCY_SCRIPT;
  try {
    if (*baselines) return voice::harness::run_baselines(baselines_run);
    if (*latency) return run_latency(script, follow_partials, latency_csv, given_model);
    if (*idle) return run_idle(idle_seconds, given_model);
    if (*soak) return run_soak(soak_minutes, sample_every, soak_csv, given_model);
    if (*startup) return run_startup(startup_runs, given_model);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "perf-harness: %s\n", error.what());
    return 1;
  }
  return 0;
}
