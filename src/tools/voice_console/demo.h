// voice-console's demonstration, for a machine without the speech model or a
// microphone: a synthetic model, a private virtual microphone, and a short
// script of synthetic speech (or a WAV of the user's) spoken into it again and
// again, so that the worker is seen hearing spell words, aliases and ordinary
// words. Everything it starts lives in one process group that ends with the
// console, however the console ends (see GroupWatch).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/virtual_microphone/child_process.h"
#include "tools/voice_console/group_watch.h"

namespace voice::tools {
class VirtualMicrophone;
}

namespace voice::console {

// Spell words, aliases (огня, электричество, волны and the halves фаер+бол) and
// ordinary words, with pauses that end each utterance.
inline constexpr std::string_view DEMO_SCRIPT =
    "огонь | вода | дом кот | огня | молния | привет | фаер+бол | электричество | волны | ураган";

struct DemoOptions {
  std::string model;     // the worker's model; empty: a synthetic one in the demo's folder
  std::string play_wav;  // a 16 kHz mono 16-bit PCM WAV to speak instead of the script
  double pause_seconds = 3.0;  // between the end of one speaking and the next
};

// The samples of a 16 kHz mono 16-bit PCM WAV. Throws std::runtime_error
// naming the file and what is wrong with it; a file of another format is
// described (container, rate, channels, samples) with a line that converts it.
std::vector<std::int16_t> read_speech_wav(const std::string& path);

class Demo {
 public:
  // Reads the speech, makes a private folder, writes the synthetic model and
  // starts the microphone. Call it while the process has one thread. Throws
  // std::runtime_error with the cause.
  explicit Demo(const DemoOptions& options);
  // Ends the player and the microphone and removes the folder.
  ~Demo();
  Demo(const Demo&) = delete;
  Demo& operator=(const Demo&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  const std::string& model_dir() const { return model_dir_; }
  pid_t process_group() const { return watch_.group(); }
  // NAME=VALUE entries that make the worker hear the microphone.
  std::vector<std::string> worker_env() const;
  // What it speaks: the script, or the WAV's path.
  const std::string& material() const { return material_; }

  // For the console's loop: starts speaking when the worker listens, the
  // microphone is warm and the pause since the last time is over. True when
  // it has just started.
  bool tick(bool listening);
  // Cuts off what is being spoken; the next tick in which the worker listens
  // speaks from the start without waiting out the pause.
  void speak_soon();
  // True while the player runs; notices its end.
  bool speaking();

 private:
  Demo(const DemoOptions& options, const std::vector<std::int16_t>& speech);

  std::filesystem::path folder_;
  GroupWatch watch_;
  std::string model_dir_;
  std::string material_;
  std::string speech_path_;  // in the microphone's folder: written once, played each time
  std::unique_ptr<tools::VirtualMicrophone> microphone_;
  tools::ChildProcess player_;
  double pause_seconds_;
  double due_ = 0.0;  // monotonic seconds when the next speaking may start
};

}  // namespace voice::console
