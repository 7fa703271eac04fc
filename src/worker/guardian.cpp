// The guardian thread: dies with the owner, and stands in for the main loop
// while the main thread is stuck inside PortAudio or the model loader.
#include "worker/datagram.h"
#include "worker/owner.h"
#include "worker/test_fault.h"
#include "worker/system_words.h"
#include "worker/worker.h"

namespace voice {
namespace {

constexpr double TICK = 0.05;
constexpr double CONTROL_WATCHDOG = 2.0;
constexpr double SLOW_OPEN = 5.0;
constexpr double SLOW_START = 8.0;
constexpr double HEARTBEAT = 0.2;

}  // namespace

void Worker::guardian() {
  const int owner = args.parent_pid.value_or(0);
  while (!guard_stop.wait_for(TICK)) {
    const double tick_now = now();
    if (parent_gone(launch_parent)) exit_now();
    if (owner_gone(owner)) exit_now();

    std::lock_guard<std::mutex> guard(lock);
    if (state == "ready") commit_test_fault(args.test_fault, FaultSite::guardian_listening);
    if (blocking.empty()) continue;
    if (!running.load()) exit_now();

    read_datagrams([&](const Json& msg) {
      if (!has_session(msg, args.session)) return;
      const std::string type = message_type(msg);
      if (type == "shutdown") exit_now();
      if (type == "refresh_devices") inbox.defer_refresh();
      if (type != "control") return;
      const std::optional<ControlReading> reading = read_control(msg);
      if (!reading || reading->request.generation < generation.load()) return;
      const ControlRequest& wanted = reading->request;
      if (auto deferred = inbox.deferred_generation(); deferred && wanted.generation < *deferred) return;
      last_control = tick_now;
      // Like the main thread, a control whose device is no id changes nothing else.
      if (!reading->device_valid) return;
      // The open under way is pointless after a control that does not want the
      // stream, or wants it under another generation.
      const bool want_input = wanted.enabled && (wanted.mode == "continuous" || wanted.ptt);
      inbox.defer_control(wanted, !want_input || wanted.generation != generation.load());
    });

    if (enabled && tick_now - last_control > CONTROL_WATCHDOG) {
      const std::optional<ControlReading> silence =
          read_control(disabling_control(args.session, generation.load(), mode, device));
      inbox.defer_control(silence->request, true);
    }

    if (blocking == "opening" && tick_now - blocking_started > SLOW_OPEN) {
      state = "waiting_permission";
      message = system_words().not_answering;
    } else if (blocking == "startup" && state == "loading" && tick_now - blocking_started > SLOW_START) {
      message = system_words().slow_start;
    }

    if (tick_now - last_status >= HEARTBEAT) status();
  }
}

}  // namespace voice
