// The offline diagnostic: WAV files decoded by the spell recognizer into one
// JSON report. No audio device and no socket is touched.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "recognition/recognizer.h"
#include "recognition/speech_decoder.h"

namespace voice {

constexpr const char* DIAGNOSTIC_IMPLEMENTATION = "streaming-elemental-v3";
constexpr const char* DIAGNOSTIC_SCOPE = "Digital file decode only; no microphone or playback";
constexpr const char* DIAGNOSTIC_FORMAT_ERROR = "Diagnostic WAV must be mono PCM int16/16000 Hz";

// True in the packaged, self-contained build (executable, libvosk and model
// installed together), false for a run from the source tree.
bool packaged_build();

// Calls `on_frame` with each whole frame of a diagnostic WAV, as little-endian
// bytes, and the byte offset of the frame in the sample data; a remainder
// shorter than a frame is dropped. Reads as it goes, so a long file never sits
// in memory whole. Throws std::runtime_error for a file that cannot be read or
// is not mono 16-bit PCM at 16000 Hz.
using FrameVisitor = std::function<void(const PcmFrame& frame, std::int64_t offset)>;
void for_each_wav_frame(const std::string& path, const FrameVisitor& on_frame);

// Every result of a fresh recognizer over one file: events from feed carry
// file_emitted_ms, those from the final flush do not. Throws std::runtime_error
// for a file that cannot be read or is not mono 16-bit PCM at 16000 Hz.
Json diagnostic_events(const std::string& path, SpeechModel& model);

// The whole report for `paths` in order; the first failing file ends it.
Json diagnostic_report(const std::vector<std::string>& paths, SpeechModel& model);

// Silences the decoder log, loads the model once, writes the report as one line
// to `out` and returns 0. Failures propagate and nothing is written then.
int diagnostic_wavs(const std::vector<std::string>& paths, const std::string& model_path, std::ostream& out);
int diagnostic_wavs(const std::vector<std::string>& paths, const std::string& model_path);

}  // namespace voice
