// The guardian thread: dies with the owner, and stands in for the main loop
// while the main thread is stuck inside PortAudio or the model loader.
#include <pthread.h>

#include "worker/datagram.h"
#include "worker/owner.h"
#include "worker/worker.h"

namespace voice {
namespace {

constexpr double TICK = 0.05;
constexpr double CONTROL_WATCHDOG = 2.0;
constexpr double SLOW_OPEN = 5.0;
constexpr double SLOW_START = 8.0;
constexpr double HEARTBEAT = 0.2;

void name_this_thread() {
#if defined(__APPLE__)
  pthread_setname_np("voice-ownership-guard");
#else
  // Linux keeps at most 15 characters of a thread's name.
  pthread_setname_np(pthread_self(), "voice-ownership");
#endif
}

}  // namespace

void Worker::guardian() {
  name_this_thread();
  guard_started.set();
  const int owner = args.parent_pid.value_or(0);
  while (!guard_stop.wait_for(TICK)) {
    const double tick_now = now();
    if (parent_pid() != launch_parent) exit_now();
    if (owner_gone(owner)) exit_now();

    std::lock_guard<std::mutex> guard(lock);
    if (blocking.empty()) continue;
    if (!running.load()) exit_now();

    read_datagrams([&](const Json& msg) {
      if (!has_session(msg, args.session)) return;
      const std::string type = message_type(msg);
      if (type == "shutdown") exit_now();
      if (type != "control") return;
      std::optional<std::int64_t> wanted = control_generation(msg);
      if (!wanted || *wanted < generation.load()) return;
      if (pending_control && *wanted < control_generation(*pending_control).value_or(0)) return;
      last_control = tick_now;
      auto flag = [&](const char* key) {
        auto it = msg.find(key);
        return it != msg.end() && truthy(*it);
      };
      auto mode_it = msg.find("mode");
      const bool ptt_released = mode_it != msg.end() && mode_it->is_string() &&
                                mode_it->get_ref<const std::string&>() == "ptt" && !flag("ptt");
      if (!flag("enabled") || *wanted != generation.load() || ptt_released) cancel_open = true;
      pending_control = msg;
    });

    if (enabled && tick_now - last_control > CONTROL_WATCHDOG) {
      cancel_open = true;
      pending_control = disabling_control(args.session, generation.load(), mode, device);
    }

    if (blocking == "opening" && tick_now - blocking_started > SLOW_OPEN) {
      state = "waiting_permission";
      message = "Микрофон не отвечает — разблокируйте Mac и проверьте разрешение macOS";
    } else if (blocking == "startup" && state == "loading" && tick_now - blocking_started > SLOW_START) {
      message = "Загрузка распознавания задерживается — проверяем аудиосистему macOS";
    }

    if (tick_now - last_status >= HEARTBEAT) status();
  }
}

}  // namespace voice
