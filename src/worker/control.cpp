// The control state machine: one request from the game applied on the main thread.
#include <exception>

#include "worker/datagram.h"
#include "worker/worker.h"

namespace voice {

void Worker::control(const Json& msg) {
  if (!has_session(msg, args.session)) return;
  const std::string type = message_type(msg);
  if (type == "refresh_devices") {
    refresh_devices();
  } else if (type == "shutdown") {
    running.store(false);
  } else if (type == "control") {
    if (std::optional<ControlReading> reading = read_control(msg)) {
      if (reading->device_valid) {
        apply_control(reading->request);
      } else if (reading->request.generation >= generation.load()) {
        // It counts for the watchdog, and changes nothing else.
        std::lock_guard<std::mutex> guard(lock);
        last_control = now();
      }
    }
  }
}

void Worker::apply_control(const ControlRequest& wanted) {
  // A deferred control may have been overtaken by a newer generation since.
  if (wanted.generation < generation.load()) return;
  {
    std::lock_guard<std::mutex> guard(lock);
    last_control = now();
  }
  const bool boundary = wanted.generation != generation.load() || wanted.device != device || wanted.mode != mode ||
                        !wanted.enabled;
  if (boundary) {
    stop_input();
    std::lock_guard<std::mutex> guard(lock);
    last_text.clear();
    last_reason.clear();
  } else if (ptt && !wanted.ptt && mode == "ptt" && enabled) {
    // The push-to-talk key was released: what was said before it still counts.
    stop_input(true);
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    generation.store(wanted.generation);
    enabled = wanted.enabled;
    mode = wanted.mode;
    ptt = wanted.ptt;
    device = wanted.device;
  }

  const bool want_input = enabled && (mode == "continuous" || ptt);
  if (want_input) {
    if (stream) return;
    bool failed;
    {
      std::lock_guard<std::mutex> guard(lock);
      failed = state == "error";
    }
    // A microphone that failed is tried again only after a boundary.
    if (!failed || boundary) open_input();
    return;
  }
  stop_input();
  std::lock_guard<std::mutex> guard(lock);
  state = "disabled";
  message = (enabled && mode == "ptt") ? "Удерживайте клавишу речи" : "Микрофон выключен";
}

void Worker::refresh_devices() {
  {
    std::lock_guard<std::mutex> guard(lock);
    begin_phase("devices");
  }
  std::optional<std::vector<InputDevice>> listed;
  std::string failure;
  try {
    // PortAudio reads the system's devices only when it is initialised, and
    // ending it would close the stream: with the microphone open the list is
    // the one it already knows.
    if (!stream) reinitialise_audio_library();
    listed = device_ids.name(devices());
  } catch (const std::exception& error) {
    failure = error.what();
  }
  std::lock_guard<std::mutex> guard(lock);
  if (listed) {
    device_list = std::move(*listed);
  } else {
    message = "Не удалось обновить микрофоны: " + failure;
  }
  blocking.clear();
  status();
}

}  // namespace voice
