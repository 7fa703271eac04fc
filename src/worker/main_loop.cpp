// The worker's life on its main thread: start-up, the main loop, the tear-down.
#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "recognition/vosk_decoder.h"
#include "worker/datagram.h"
#include "worker/owner.h"
#include "worker/proof_cache.h"
#include "worker/system_words.h"
#include "worker/worker.h"

namespace voice {
namespace {

constexpr double FAILED_START_BROADCAST = 5.0;
constexpr double FAILED_START_STATUS_EVERY = 0.2;
constexpr double CONTROL_WATCHDOG = 2.0;
constexpr double HEARTBEAT = 0.1;
constexpr double OWNER_PROBE_EVERY = 0.5;
constexpr auto PASS_SLEEP = std::chrono::milliseconds(4);
// With no stream open there is nothing to drain: a pass waits for a datagram
// up to the next heartbeat, but never longer than this.
constexpr double IDLE_WAIT = 0.05;
// The guardian's deepest work is parsing and deferring the largest datagram:
// with nesting refused beyond MAX_NESTING that took 8-11 KiB optimised and up
// to 64 KiB unoptimised under ASan. A macOS thread's default, so that runs here
// use the stack the guardian has on a Mac.
constexpr std::size_t GUARDIAN_STACK = 512 << 10;

void sleep_seconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

}  // namespace

int Worker::run() {
  if (orphaned(launch_parent)) return 3;
  {
    std::lock_guard<std::mutex> guard(lock);
    status();
  }
  guard_thread = NamedThread("voice-ownership-guard", GUARDIAN_STACK, [this] { guardian(); });

  std::string failure;
  try {
    start_up();
  } catch (const std::exception& error) {
    failure = error.what();
    if (failure.empty()) failure = "unknown error";
  }
  if (!failure.empty()) return fail_start_up(failure);

  try {
    main_loop();
  } catch (...) {
    tear_down();
    throw;
  }
  tear_down();
  return 0;
}

void Worker::start_up() {
  {
    std::lock_guard<std::mutex> guard(lock);
    begin_phase("startup");
    message = "Загрузка библиотек распознавания";
    status();
  }
  silence_decoder_log();
  verify_model_once(args.model, executable_path(), user_cache_folder());
  speech_model = VoskModel::load(args.model);
  recognizer = std::make_unique<SpellRecognizer>(*speech_model);
  {
    std::lock_guard<std::mutex> guard(lock);
    message = system_words().checking_devices;
    status();
  }
  std::vector<InputDevice> listed = device_ids.name(devices());
  std::lock_guard<std::mutex> guard(lock);
  device_list = std::move(listed);
  state = "disabled";
  message = "Микрофон выключен";
  blocking.clear();
}

int Worker::fail_start_up(const std::string& reason) {
  double first;
  {
    std::lock_guard<std::mutex> guard(lock);
    state = "error";
    message = "Не удалось загрузить модель распознавания: " + reason;
    status();
    first = last_status;
  }
  while (now() - first < FAILED_START_BROADCAST) {
    {
      std::lock_guard<std::mutex> guard(lock);
      status();
    }
    sleep_seconds(FAILED_START_STATUS_EVERY);
  }
  guard_stop.set();
  guard_thread.join();
  std::lock_guard<std::mutex> guard(lock);
  blocking.clear();
  return 2;
}

void Worker::main_loop() {
  const int owner = args.parent_pid.value_or(0);
  while (running.load()) {
    const double pass_now = now();

    take_requests();

    bool silent;
    {
      std::lock_guard<std::mutex> guard(lock);
      silent = enabled && pass_now - last_control > CONTROL_WATCHDOG;
      if (silent) {
        enabled = false;
        state = "disabled";
        message = "Связь с игрой потеряна — микрофон выключен";
      }
    }
    if (silent) stop_input();

    if (stream) drain_audio();

    {
      std::lock_guard<std::mutex> guard(lock);
      if (pass_now - last_status >= HEARTBEAT) status();
    }

    if (pass_now - last_parent >= OWNER_PROBE_EVERY) {
      last_parent = pass_now;
      if (parent_gone(launch_parent)) running.store(false);
      if (owner_gone(owner)) running.store(false);
    }

    wait_for_work();
  }
}

void Worker::take_requests() {
  apply_deferred();
  read_datagrams([this](const Json& msg) {
    control(msg);
    // What the guardian took in while that blocked came before anything still waiting on the socket.
    apply_deferred();
  });
}

void Worker::apply_deferred() {
  while (std::optional<DeferredRequest> request = inbox.take()) {
    if (request->kind == DeferredRequest::Kind::refresh_devices) {
      refresh_devices();
    } else {
      apply_control(request->control);
    }
  }
}

void Worker::wait_for_work() {
  if (stream) {
    (void)frame_queued.try_acquire_for(PASS_SLEEP);
    return;
  }
  double until_heartbeat;
  {
    std::lock_guard<std::mutex> guard(lock);
    until_heartbeat = last_status + HEARTBEAT - now();
  }
  socket.wait_readable(std::clamp(until_heartbeat, 0.0, IDLE_WAIT));
}

void Worker::tear_down() {
  stop_input();
  guard_stop.set();
  if (guard_thread.joinable()) guard_thread.join();
  socket.close();
}

}  // namespace voice
