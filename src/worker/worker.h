// The live voice worker: one per process, started and owned by the game.
//
// Threads: the main thread runs `run` and everything it calls (all decoding,
// every call into PortAudio and the model loader); the guardian thread checks
// the owner every 50 ms and stands in for the main loop while the main thread
// is stuck inside one of those calls; PortAudio's callback thread only queues
// captured blocks; the signal handler only calls `stop`. Fields shared by the
// main thread and the guardian are guarded by `lock`, which is never held
// across a call into PortAudio, the model loader or the recognizer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <portaudio.h>

#include "common/json_writer.h"
#include "recognition/recognizer.h"
#include "worker/control_inbox.h"
#include "worker/device_catalog.h"
#include "worker/devices.h"
#include "worker/frame_queue.h"
#include "worker/named_thread.h"
#include "worker/options.h"
#include "worker/stream_gate.h"
#include "worker/udp_socket.h"

namespace voice {

// An event with a timed wait that a set wakes at once.
class Event {
 public:
  void set();
  // True once the event is set; waits at most `seconds` for it.
  bool wait_for(double seconds);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

struct WorkerHooks {
  MonotonicClock clock = steady_seconds;
  std::function<std::int64_t()> wall_ms;  // milliseconds since the Unix epoch; the system clock when empty
};

class Worker {
 public:
  explicit Worker(const Options& args, WorkerHooks hooks = {});
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The process exit status: 3 orphaned before the start, 2 failed start-up,
  // 0 orderly end. A failure inside the main loop is rethrown after the tear-down.
  int run();
  // Async-signal-safe: only clears `running`.
  void stop() noexcept { running.store(false); }

  // Sends one datagram with "session" and "generation" appended; never fails.
  void send(Json payload);
  // Sends the status datagram. The caller holds `lock`.
  void status();
  void clear_queue();
  void stop_input(bool finish = false);
  void guardian();
  int callback(const void* indata, unsigned long frames, const PaStreamCallbackTimeInfo* timing,
               PaStreamCallbackFlags status_flags) noexcept;
  void open_input();
  void emit(const ResultBatch& result);
  void emit(const SpellResult& result);
  void drain_audio();
  // One datagram from the game: its session and type decide what it does.
  void control(const Json& msg);

  std::uint16_t port() const { return socket.port(); }

 private:
  friend struct WorkerProbe;  // white-box access for the unit tests

  // PortAudio's user data for the open stream.
  struct StreamLink {
    Worker* worker = nullptr;
    StreamGate gate;
  };
  static int pa_callback(const void* input, void* output, unsigned long frames,
                         const PaStreamCallbackTimeInfo* timing, PaStreamCallbackFlags flags, void* link);
  double now() const { return clock(); }
  // Marks the start of a blocking phase ("startup", "opening", "closing",
  // "devices"); the caller holds `lock`.
  void begin_phase(const char* phase);
  // Reads up to DATAGRAMS_PER_PASS datagrams from the game; each JSON object
  // from `destination` goes to `handle` in arrival order.
  void read_datagrams(const std::function<void(const Json&)>& handle);
  // The main loop's intake: what the guardian deferred, then the game's new
  // datagrams, each followed by whatever the guardian deferred while it was
  // applied, so that every request takes effect in the order it arrived.
  void take_requests();
  void apply_deferred();
  void apply_control(const ControlRequest& wanted);
  void refresh_devices();
  // Stops and closes the stream; the stream's callback is shut out however that went.
  void close_stream() noexcept;
  void start_up();
  int fail_start_up(const std::string& reason);
  void main_loop();
  // The end of a pass: up to 4 ms while a stream is open (less when a frame
  // comes), otherwise until a datagram comes or the next heartbeat is due.
  void wait_for_work();
  void tear_down();

  MonotonicClock clock;
  std::function<std::int64_t()> wall_ms;

  // Fields in the order in which construction sets them.
  Options args;
  int launch_parent;
  UdpSocket socket;
  Endpoint destination;
  std::atomic<std::int64_t> generation{0};
  std::int64_t command_id = 0;
  std::atomic<bool> running{true};
  PaStream* stream = nullptr;
  std::unique_ptr<StreamLink> stream_link;  // PortAudio's user data while `stream` is open
  std::unique_ptr<SpeechModel> speech_model;  // outlives `recognizer`, which borrows it
  std::unique_ptr<SpellRecognizer> recognizer;
  FrameQueue<25> queue;
  // Released by the callback for every queued frame: while a stream is open,
  // a pass ends its 4 ms sleep as soon as a frame is waiting, so the frame
  // reaches the recognizer at once instead of up to a sleep later.
  std::counting_semaphore<> frame_queued{0};
  std::optional<int> device;
  bool enabled = false;
  std::string mode = "continuous";
  bool ptt = false;
  double last_control = 0.0;
  double last_status = 0.0;
  double last_parent = 0.0;
  std::string state = "loading";
  std::string message = "Загрузка распознавания";
  double level = 0.0;
  std::string last_text;
  std::string last_reason;
  std::atomic<bool> overflow{false};
  std::vector<InputDevice> device_list;
  DeviceCatalog device_ids;  // main thread only
  std::string blocking;
  // Controls and refreshes that the guardian deferred, and its cancel of the
  // open under way; thread-safe on its own.
  ControlInbox inbox;
  double blocking_started = 0.0;
  Event guard_stop;
  std::mutex lock;

  NamedThread guard_thread;
};

}  // namespace voice
