/*
 * Builds and sends the worker's messages, takes in datagrams and ends the guardian through a timed
 * event. Statuses, recognitions and commands leave through one send, which seals them with the
 * session and the current generation.
 */
#include "worker/worker.h"

#include <chrono>

#include "worker/datagram.h"
#include "worker/owner.h"

namespace voice {
namespace {

std::int64_t system_wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

void Event::set() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    set_ = true;
  }
  // The mutex is free by now, so a woken waiter need not block on it again.
  changed_.notify_all();
}

bool Event::wait_for(double seconds) {
  std::unique_lock<std::mutex> guard(mutex_);
  // The predicate returns at once for an event set earlier and ignores spurious wake-ups.
  changed_.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return set_; });
  return set_;
}

Worker::Worker(const Options& options, WorkerHooks hooks)
    : clock(hooks.clock ? std::move(hooks.clock) : MonotonicClock(steady_seconds)),
      wall_ms(hooks.wall_ms ? std::move(hooks.wall_ms) : std::function<std::int64_t()>(system_wall_ms)),
      args(options),
      launch_parent(parent_pid()),
      destination{LOOPBACK, static_cast<std::uint16_t>(options.client_port.value_or(0))} {}

Worker::~Worker() {
  // run() joins the guardian on every way out; this covers a Worker that is
  // destroyed while an exception leaves run() before that point.
  if (guard_thread.joinable()) {
    guard_stop.set();
    guard_thread.join();
  }
  if (stream) close_stream();
}

void Worker::begin_phase(const char* phase) {
  blocking = phase;
  blocking_started = now();
}

void Worker::send(Json payload) {
  socket.send_to(seal(std::move(payload), args.session, generation.load()), destination);
}

void Worker::status() {
  send(status_payload(state, message, level, to_json(device_list), last_text, last_reason));
  last_status = now();
}

void Worker::emit(const ResultBatch& result) {
  for (const SpellResult& one : result) emit(one);
}

void Worker::emit(const SpellResult& result) {
  Json record = to_json(result);
  bool command;
  {
    // One lock covers the text, the reason and `enabled`; it is released before sending.
    std::lock_guard<std::mutex> guard(lock);
    last_text = result.text;
    last_reason = result.reason;
    command = result.accepted && enabled;
  }
  send(recognition_payload(record));
  if (command) {
    // Only accepted results while enabled use up an id, so the first command has id 1.
    ++command_id;
    send(command_payload(record, command_id, wall_ms()));
  }
}

void Worker::read_datagrams(const std::function<void(const Json&)>& handle) {
  for (int i = 0; i < DATAGRAMS_PER_PASS; ++i) {
    std::optional<Datagram> datagram = socket.receive(DATAGRAM_BYTES);
    if (!datagram) return;
    // A dropped datagram still uses up a turn, so a flood of strangers' datagrams cannot hold the
    // pass.
    if (datagram->too_long || !(datagram->source == destination)) continue;
    if (std::optional<Json> msg = parse_object(datagram->bytes)) handle(*msg);
  }
}

}  // namespace voice
