/*
 * Decodes WAV files through the recognizer and gathers the results into one JSON report. The
 * format is checked when a file is opened, then frames are read one by one and fed to a recognizer
 * made for that file, while all files share one loaded model. Errors travel as exceptions, and
 * output is written only once the report is complete.
 */
#include "worker/diagnostic.h"

#include <array>
#include <cstdint>
#include <iostream>
#include <memory>
#include <stdexcept>

#include <sndfile.h>

#include "recognition/recognizer.h"
#include "recognition/vocabulary.h"
#include "recognition/vosk_decoder.h"
#include "worker/model_check.h"
#include "worker/options.h"

namespace voice {
namespace {

struct CloseSndfile {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using WavFile = std::unique_ptr<SNDFILE, CloseSndfile>;

WavFile open_wav(const std::string& path) {
  SF_INFO info{};
  WavFile file(sf_open(path.c_str(), SFM_READ, &info));
  // A failed open leaves no handle to ask, so libsndfile is queried with null for its last open
  // error.
  if (!file) throw std::runtime_error("Cannot read diagnostic WAV " + path + ": " + sf_strerror(nullptr));
  const int container = info.format & SF_FORMAT_TYPEMASK;
  if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) {
    throw std::runtime_error("Cannot read diagnostic WAV " + path + ": not a RIFF WAVE file");
  }
  if (info.channels != 1 || info.samplerate != SAMPLE_RATE || (info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) {
    throw std::runtime_error(DIAGNOSTIC_FORMAT_ERROR);
  }
  return file;
}

// The next whole frame as little-endian bytes; false at the end of the data.
bool read_frame(SNDFILE* file, const std::string& path, PcmFrame& frame) {
  std::array<std::int16_t, FRAME_SAMPLES> samples{};
  const sf_count_t got = sf_readf_short(file, samples.data(), FRAME_SAMPLES);
  // Checked before the count, because a failed read can also come back short and would otherwise
  // pass for the end of the data.
  if (sf_error(file) != SF_ERR_NO_ERROR) {
    throw std::runtime_error("Cannot read diagnostic WAV " + path + ": " + sf_strerror(file));
  }
  if (got < FRAME_SAMPLES) return false;
  for (int i = 0; i < FRAME_SAMPLES; ++i) {
    // Going through unsigned keeps the bit pattern and makes the shift plain: -2 becomes 0xFFFE,
    // stored as FE then FF whatever the host's byte order.
    const auto sample = static_cast<std::uint16_t>(samples[i]);
    frame[2 * i] = static_cast<std::uint8_t>(sample & 0xFF);
    frame[2 * i + 1] = static_cast<std::uint8_t>(sample >> 8);
  }
  return true;
}

}  // namespace

void for_each_wav_frame(const std::string& path, const FrameVisitor& on_frame) {
  WavFile file = open_wav(path);
  PcmFrame frame;
  for (std::int64_t offset = 0; read_frame(file.get(), path, frame); offset += FRAME_BYTES) on_frame(frame, offset);
}

bool packaged_build() {
#if defined(VOICE_WORKER_PACKAGED) && VOICE_WORKER_PACKAGED
  return true;
#else
  return false;
#endif
}

// The recognizer is local, so speech left over from one file cannot affect the next.
Json diagnostic_events(const std::string& path, SpeechModel& model) {
  SpellRecognizer recognizer(model);
  Json events = Json::array();
  for_each_wav_frame(path, [&](const PcmFrame& frame, std::int64_t offset) {
    for (const SpellResult& result : recognizer.feed(frame)) {
      Json event = to_json(result);
      // The time is the end of the frame just fed: 16000 samples of 2 bytes a second make 32 bytes
      // a millisecond, so a 640-byte frame at offset 0 gives 20.0.
      event["file_emitted_ms"] = static_cast<double>(offset + FRAME_BYTES) / 32.0;
      events.push_back(std::move(event));
    }
  });
  // The flush yields results still pending at the end of the file, after the last whole frame.
  for (const SpellResult& result : recognizer.finish()) events.push_back(to_json(result));
  return events;
}

Json diagnostic_report(const std::vector<std::string>& paths, SpeechModel& model) {
  Json report;
  report["implementation"] = DIAGNOSTIC_IMPLEMENTATION;
  report["frozen"] = packaged_build();
  report["raw_stable_ms"] = RAW_STABLE_MS;
  report["max_decoder_ms"] = max_decoder_ms_for(model.forced_cut_ms());
  // A std::set of UTF-8 strings is in byte order, which is code point order.
  report["commands"] = Json(std::vector<std::string>(WORDS.begin(), WORDS.end()));
  report["scope"] = DIAGNOSTIC_SCOPE;
  report["results"] = Json::array();
  for (const std::string& path : paths) {
    Json entry;
    entry["file"] = path;
    entry["events"] = diagnostic_events(path, model);
    report["results"].push_back(std::move(entry));
  }
  return report;
}

int diagnostic_wavs(const std::vector<std::string>& paths, const std::string& model_path, std::ostream& out) {
  silence_decoder_log();
  // Runs before the load, so a model that fails verification by throwing is never loaded.
  verify_model(model_path, executable_path());
  std::unique_ptr<VoskModel> model = VoskModel::load(model_path);
  const Json report = diagnostic_report(paths, *model);
  out << write_json(report) << '\n' << std::flush;
  return 0;
}

int diagnostic_wavs(const std::vector<std::string>& paths, const std::string& model_path) {
  return diagnostic_wavs(paths, model_path, std::cout);
}

}  // namespace voice
