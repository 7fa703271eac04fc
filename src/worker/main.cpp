// voice-worker: the live voice worker that a game starts and owns, or one of
// the side modes (device list, offline WAV diagnostic).
#include <atomic>
#include <exception>
#include <iostream>

#include "common/json_writer.h"
#include "worker/crash_report.h"
#include "worker/devices.h"
#include "worker/diagnostic.h"
#include "worker/model_check.h"
#include "worker/options.h"
#include "worker/stop_request.h"
#include "worker/version.h"
#include "worker/worker.h"

namespace {

// The worker that the signal handler stops; set only while its run() may be
// under way, so a late signal never reaches a worker being destroyed.
std::atomic<voice::Worker*> live_worker{nullptr};
static_assert(std::atomic<voice::Worker*>::is_always_lock_free);

void stop() {
  if (voice::Worker* worker = live_worker.load()) worker->stop();
}

struct StoppableBySignal {
  explicit StoppableBySignal(voice::Worker& worker) { live_worker.store(&worker); }
  ~StoppableBySignal() { live_worker.store(nullptr); }
  StoppableBySignal(const StoppableBySignal&) = delete;
  StoppableBySignal& operator=(const StoppableBySignal&) = delete;
};

int run(const voice::Options& options) {
  voice::install_crash_report(voice::program_version(), options.model);
  if (!options.diagnostic_wav.empty()) return voice::diagnostic_wavs(options.diagnostic_wav, options.model);
  if (options.list_devices) {
    std::cout << voice::write_json(voice::to_json(voice::devices())) << std::endl;
    return 0;
  }
  voice::Worker worker(options);
  StoppableBySignal stoppable(worker);
  voice::on_stop_request(stop);
  return worker.run();
}

}  // namespace

int main(int argc, char** argv) {
  if (voice::is_model_proof(argc, argv)) voice::run_model_proof(argc, argv);
  try {
    const voice::ParseOutcome parsed = voice::parse_options(argc, argv);
    std::cout << parsed.out << std::flush;
    std::cerr << parsed.err << std::flush;
    if (!parsed.options) return parsed.exit_code;
    return run(*parsed.options);
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
  } catch (...) {
    std::cerr << "voice-worker: unknown failure" << std::endl;
  }
  return 1;
}
