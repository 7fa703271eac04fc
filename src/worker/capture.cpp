// Microphone capture: the PortAudio stream, the frame queue from its callback
// thread, and the drain that feeds captured frames to the recognizer.
#include <exception>
#include <stdexcept>

#include "worker/test_fault.h"
#include "worker/system_words.h"
#include "worker/worker.h"

namespace voice {
namespace {

constexpr double SAMPLE_RATE_HZ = 16000.0;
constexpr unsigned long FRAMES_PER_BUFFER = 320;

struct OpenCancelled {};

void check(PaError error) {
  if (error != paNoError) throw std::runtime_error(Pa_GetErrorText(error));
}

}  // namespace

int Worker::pa_callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo* timing,
                        PaStreamCallbackFlags flags, void* link) {
  auto* stream_link = static_cast<StreamLink*>(link);
  if (!stream_link->gate.enter()) return paAbort;
  const int result = stream_link->worker->callback(input, frames, timing, flags);
  stream_link->gate.leave();
  return result;
}

int Worker::callback(const void* indata, unsigned long frames, const PaStreamCallbackTimeInfo*,
                     PaStreamCallbackFlags status_flags) noexcept {
  if (status_flags != 0) overflow.store(true);
  const std::size_t bytes = indata ? frames * sizeof(std::int16_t) : 0;
  static const std::uint8_t silence[CAPTURED_BYTES] = {};
  if (queue.put(generation.load(), now(), indata ? indata : silence, indata ? bytes : 0)) {
    frame_queued.release();
  } else {
    overflow.store(true);
  }
  return paContinue;
}

void Worker::clear_queue() {
  CapturedFrame discarded;
  while (queue.take(discarded)) {
  }
}

void Worker::drain_audio() {
  // Frames queued from here on release it again and wake the next pass.
  while (frame_queued.try_acquire()) {
  }
  // Lowered before the queue is emptied: a loss that the callback flags
  // meanwhile stays flagged for the next pass.
  if (overflow.exchange(false)) {
    clear_queue();
    if (recognizer) recognizer->reset();
    std::lock_guard<std::mutex> guard(lock);
    message = "Пропуск звука — повторите команду";
    return;
  }
  // One queue's worth at most: a decoder slower than real time never finds the
  // queue empty, and the pass would keep the game's datagrams (a shutdown, a
  // control) and the heartbeat waiting for as long as the stream runs.
  CapturedFrame frame;
  for (std::size_t taken = 0; taken < queue.capacity && queue.take(frame); ++taken) {
    if (!recognizer) continue;
    if (frame.generation != generation.load() || now() - frame.captured > STALE_FRAME_SECONDS) {
      recognizer->reset();
      continue;
    }
    if (frame.size != CAPTURED_BYTES) continue;
    commit_test_fault(args.test_fault, FaultSite::decoding);
    emit(recognizer->feed(frame.pcm, frame.captured));
    const double fed_level = recognizer->level();
    std::lock_guard<std::mutex> guard(lock);
    level = fed_level;
  }
}

void Worker::stop_input(bool finish) {
  if (stream) {
    {
      std::lock_guard<std::mutex> guard(lock);
      begin_phase("closing");
    }
    close_stream();
    std::lock_guard<std::mutex> guard(lock);
    blocking.clear();
  }
  if (finish) {
    drain_audio();
    if (recognizer) emit(recognizer->finish());
  }
  clear_queue();
  // No callback runs any more: a loss that the ended stream flagged must not
  // cost the next stream its first frames.
  overflow.store(false);
  if (recognizer) recognizer->reset();
  std::lock_guard<std::mutex> guard(lock);
  level = 0.0;
}

void Worker::close_stream() noexcept {
  const bool stopped = Pa_StopStream(stream) == paNoError;
  const bool closed = Pa_CloseStream(stream) == paNoError;
  stream = nullptr;
  stream_link->gate.close();
  if (stopped && closed) {
    stream_link.reset();
  } else {
    // The failed stream may still call back for as long as the process lives,
    // so its link does too: shut, kept reachable here, never freed.
    static auto* shut_for_good = new std::vector<std::unique_ptr<StreamLink>>();
    shut_for_good->push_back(std::move(stream_link));
  }
}

void Worker::open_input() {
  // Raised by the guardian with a control that arrived during this control's
  // phases and no longer wants the stream; it stays raised until the main
  // thread takes that control, so no open in between survives it.
  auto cancelled = [this] { return inbox.cancel_raised(); };
  if (cancelled()) {
    // Given up before it began: the game is not told of an open that never happens.
    std::lock_guard<std::mutex> guard(lock);
    state = "disabled";
    message = "Микрофон выключен";
    return;
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    begin_phase("opening");
    state = "opening";
    message = system_words().opening;
    status();
  }
  std::string outcome = "ready";
  std::string failure;
  try {
    std::vector<InputDevice> listed = devices();
    const bool none = listed.empty();
    std::vector<InputDevice> named = device_ids.name(listed);
    {
      std::lock_guard<std::mutex> guard(lock);
      device_list = std::move(named);
    }
    if (none) throw std::runtime_error("Микрофон не найден");

    PaStreamParameters input{};
    input.device = Pa_GetDefaultInputDevice();
    if (device) {
      const std::optional<int> index = device_ids.portaudio_index(*device);
      // A device that has gone since the game chose it, or an id it made up.
      if (!index) throw std::runtime_error(Pa_GetErrorText(paInvalidDevice));
      input.device = static_cast<PaDeviceIndex>(*index);
    }
    input.channelCount = 1;
    input.sampleFormat = paInt16;
    const PaDeviceInfo* info = input.device >= 0 ? Pa_GetDeviceInfo(input.device) : nullptr;
    input.suggestedLatency = info ? info->defaultLowInputLatency : 0.0;
    input.hostApiSpecificStreamInfo = nullptr;
    check(Pa_IsFormatSupported(&input, nullptr, SAMPLE_RATE_HZ));

    auto link = std::make_unique<StreamLink>();
    link->worker = this;
    PaStream* opened = nullptr;
    check(Pa_OpenStream(&opened, &input, nullptr, SAMPLE_RATE_HZ, FRAMES_PER_BUFFER, paNoFlag, &Worker::pa_callback,
                        link.get()));
    stream = opened;
    stream_link = std::move(link);
    if (cancelled()) throw OpenCancelled();
    check(Pa_StartStream(stream));
    if (cancelled()) throw OpenCancelled();
  } catch (const OpenCancelled&) {
    outcome = "cancelled";
  } catch (const std::exception& error) {
    outcome = "error";
    failure = error.what();
  }
  if (outcome != "ready") stop_input();

  std::lock_guard<std::mutex> guard(lock);
  blocking.clear();
  if (outcome == "ready") {
    state = "ready";
    message = "Слушаю";
  } else if (outcome == "cancelled") {
    state = "disabled";
    message = "Микрофон выключен";
  } else {
    state = "error";
    message = "Микрофон недоступен: " + failure;
  }
}

}  // namespace voice
