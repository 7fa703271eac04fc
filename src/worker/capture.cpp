// Microphone capture: the PortAudio stream, the frame queue from its callback
// thread, and the drain that feeds captured frames to the recognizer.
#include <exception>
#include <stdexcept>

#include "worker/worker.h"

namespace voice {
namespace {

constexpr double SAMPLE_RATE_HZ = 16000.0;
constexpr unsigned long FRAMES_PER_BUFFER = 320;
constexpr double STALE_SECONDS = 0.5;

void check(PaError error) {
  if (error != paNoError) throw std::runtime_error(Pa_GetErrorText(error));
}

}  // namespace

int Worker::pa_callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo* timing,
                        PaStreamCallbackFlags flags, void* self) {
  return static_cast<Worker*>(self)->callback(input, frames, timing, flags);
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
  if (overflow.load()) {
    clear_queue();
    if (recognizer) recognizer->reset();
    overflow.store(false);
    std::lock_guard<std::mutex> guard(lock);
    message = "Пропуск звука — повторите команду";
    return;
  }
  CapturedFrame frame;
  while (queue.take(frame)) {
    if (!recognizer) continue;
    if (frame.generation != generation.load() || now() - frame.captured > STALE_SECONDS) {
      recognizer->reset();
      continue;
    }
    if (frame.size != CAPTURED_BYTES) continue;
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
      blocking = "closing";
      blocking_started = now();
    }
    Pa_StopStream(stream);
    Pa_CloseStream(stream);
    stream = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    blocking.clear();
  }
  if (finish) {
    drain_audio();
    if (recognizer) emit(recognizer->finish());
  }
  clear_queue();
  if (recognizer) recognizer->reset();
  std::lock_guard<std::mutex> guard(lock);
  level = 0.0;
}

void Worker::open_input() {
  {
    std::lock_guard<std::mutex> guard(lock);
    blocking = "opening";
    blocking_started = now();
    cancel_open = false;
    state = "opening";
    message = "Открытие микрофона — при запросе macOS разрешите доступ";
    status();
  }
  auto cancelled = [this] {
    std::lock_guard<std::mutex> guard(lock);
    return cancel_open;
  };
  std::string outcome = "ready";
  std::string failure;
  try {
    std::vector<InputDevice> listed = devices();
    const bool none = listed.empty();
    {
      std::lock_guard<std::mutex> guard(lock);
      device_list = std::move(listed);
    }
    if (none) throw std::runtime_error("Микрофон не найден");

    PaStreamParameters input{};
    input.device = device ? static_cast<PaDeviceIndex>(*device) : Pa_GetDefaultInputDevice();
    input.channelCount = 1;
    input.sampleFormat = paInt16;
    // A device id the game made up has no info; the format check then names it invalid.
    const PaDeviceInfo* info = input.device >= 0 ? Pa_GetDeviceInfo(input.device) : nullptr;
    input.suggestedLatency = info ? info->defaultLowInputLatency : 0.0;
    input.hostApiSpecificStreamInfo = nullptr;
    check(Pa_IsFormatSupported(&input, nullptr, SAMPLE_RATE_HZ));

    PaStream* opened = nullptr;
    check(Pa_OpenStream(&opened, &input, nullptr, SAMPLE_RATE_HZ, FRAMES_PER_BUFFER, paNoFlag, &Worker::pa_callback,
                        this));
    stream = opened;
    if (cancelled()) {
      outcome = "cancelled";
    } else {
      check(Pa_StartStream(stream));
      if (cancelled()) outcome = "cancelled";
    }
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
