// What proving the model in a process of its own adds to the worker's start-up:
// the proof (voice-worker started in its proof mode: load, a little silence
// decoded, exit) against the real load that follows it, and what a start-up
// whose pass is remembered pays instead, on the synthetic model, or on another
// model with --model=DIR (such as the real one, where the load dominates).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "model_option.h"
#include "recognition/vosk_decoder.h"
#include "worker/model_check.h"
#include "worker/proof_cache.h"

namespace {

std::string model_path;

// This process's resident set in kB, from /proc (none where there is no /proc).
std::optional<long> rss_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

// The growth of this process's resident set over the first load of the model,
// taken before any benchmark runs (later loads reuse the pages that the
// allocator kept from the released one); none where there is no /proc.
std::optional<long> first_load_rss_kb;

void measure_first_load() {
  const auto before = rss_kb();
  auto model = voice::VoskModel::load(model_path);
  const auto after = rss_kb();
  if (before && after) first_load_rss_kb = *after - *before;
}

// Also counts the memory that the loaded model holds (first_load_rss_kb).
void BM_ModelLoad(benchmark::State& state) {
  for (auto _ : state) {
    auto model = voice::VoskModel::load(model_path);
    benchmark::DoNotOptimize(model.get());
  }
  if (first_load_rss_kb) state.counters["model_rss_kb"] = static_cast<double>(*first_load_rss_kb);
}
BENCHMARK(BM_ModelLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// Wall time: the proof process's work is not the calling thread's CPU time.
void BM_ModelProof(benchmark::State& state) {
  const std::string worker = std::string(VOICE_WORKER_BUILD_DIR) + "/voice-worker";
  for (auto _ : state) voice::verify_model(model_path, worker);
}
BENCHMARK(BM_ModelProof)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a start-up with a remembered pass pays instead: the model's key (a stat
// of every file under it, the program and libvosk) and the verdict's read.
void BM_ModelProofRemembered(benchmark::State& state) {
  const std::string worker = std::string(VOICE_WORKER_BUILD_DIR) + "/voice-worker";
  const auto cache = std::filesystem::temp_directory_path() / ("startup-bench-cache-" + std::to_string(::getpid()));
  voice::verify_model_once(model_path, worker, cache);
  for (auto _ : state) voice::verify_model_once(model_path, worker, cache);
  std::filesystem::remove_all(cache);
}
BENCHMARK(BM_ModelProofRemembered)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::filesystem::path make_synthetic_model() {
  const auto dir = std::filesystem::temp_directory_path() / ("startup-bench-" + std::to_string(::getpid()));
  const std::string tool = std::string(VOICE_WORKER_BUILD_DIR) + "/synthetic-speech";
  const std::string command = "'" + tool + "' model '" + (dir / "model").string() + "' >/dev/null";
  if (std::system(command.c_str()) != 0) return {};
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path made;
  model_path = take_model_option(argc, argv);
  if (model_path.empty()) {
    made = make_synthetic_model();
    if (made.empty()) {
      std::cerr << "startup_bench: could not write the synthetic model\n";
      return 1;
    }
    model_path = (made / "model").string();
  }
  voice::silence_decoder_log();
  try {
    measure_first_load();
  } catch (const std::exception& error) {
    std::cerr << "startup_bench: " << error.what() << "\n";
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!made.empty()) std::filesystem::remove_all(made);
  return 0;
}
