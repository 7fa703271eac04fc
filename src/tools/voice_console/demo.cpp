/*
 * Stands in for a real microphone by speaking prepared samples into a virtual one again and again.
 * Construction runs in a fixed order: the samples, the temporary folder, the group watch, the
 * model directory, then the microphone, which stores the samples as a file to play. After that the
 * console's loop drives it: tick() starts a player once the worker listens and due_ has passed,
 * and speaking() notices the player's end and sets due_ anew. The microphone starts in the watch's
 * process group, so the watch can end it even when no destructor runs.
 */
#include "tools/voice_console/demo.h"

#include <stdlib.h>

#include <memory>
#include <stdexcept>

#include <sndfile.h>

#include "tools/synthetic_speech/synthetic_speech.h"
#include "tools/virtual_microphone/virtual_microphone.h"

namespace voice::console {
namespace {

// A new stream on the microphone opens with a silent gap until its keeper has
// recorded for about this long.
constexpr double WARM_SECONDS = 2.0;

std::filesystem::path make_folder() {
  // mkdtemp writes the chosen name over the six X's, so the pattern has to be a writable string;
  // after the call it holds the real folder's path.
  std::string pattern = (std::filesystem::temp_directory_path() / "voice-console-demo-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder " + pattern);
  return pattern;
}

std::vector<std::int16_t> speech_samples(const DemoOptions& options) {
  if (!options.play_wav.empty()) return read_speech_wav(options.play_wav);
  return synthetic::render(DEMO_SCRIPT).samples;
}

std::unique_ptr<tools::VirtualMicrophone> start_microphone(const std::filesystem::path& dir, pid_t group) {
#ifdef __APPLE__
  (void)dir;
  (void)group;
  // PortAudio reads Core Audio here, so a PulseAudio sink would go unheard.
  throw std::runtime_error("the demonstration's virtual microphone needs PulseAudio under PortAudio's ALSA "
                           "backend (Linux); on macOS fetch the model and use a real microphone");
#else
  try {
    return std::make_unique<tools::VirtualMicrophone>(
        tools::VirtualMicrophoneOptions{.dir = dir, .process_group = group});
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(std::string("the demonstration's virtual microphone needs PulseAudio (scripts/setup "
                                         "installs it): ") + error.what());
  }
#endif
}

// libsndfile's own name of a container or a sample format: "WAV (Microsoft)",
// "FLAC (Free Lossless Audio Codec)", "Signed 24 bit PCM", "32 bit float".
std::string format_name(int format) {
  SF_FORMAT_INFO info{};
  info.format = format;
  // The null handle asks the library itself rather than an open file. The query takes a container
  // or a sample format alone, so callers mask info.format first.
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0 || info.name == nullptr) {
    return "an unknown format";
  }
  return info.name;
}

// A path as one word of a shell's command line: bare when that is safe, else in single quotes.
std::string shell_word(const std::string& text) {
  constexpr std::string_view SAFE = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./-+,:@%=";
  if (!text.empty() && text.find_first_not_of(SAFE) == std::string::npos) return text;
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so each one closes the quoted part, adds an
  // escaped quote and opens the next: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// What the file is, and one line of sox (or ffmpeg) that makes what the demo speaks.
std::string wrong_format(const std::string& path, const SF_INFO& info) {
  const std::string channels = info.channels == 1 ? "mono" : std::to_string(info.channels) + " channels";
  const std::string in = shell_word(path);
  // talk.flac gives talk-16k.wav and talk.wav gives the same, so the suggested command never names
  // its input as its output.
  const std::string out = shell_word(std::filesystem::path(path).replace_extension().string() + "-16k.wav");
  return path + " is not a 16 kHz mono 16-bit PCM WAV: it is " + format_name(info.format & SF_FORMAT_TYPEMASK) +
         ", " + std::to_string(info.samplerate) + " Hz, " + channels + ", " +
         format_name(info.format & SF_FORMAT_SUBMASK) + ". Convert it with: sox " + in +
         " -r 16000 -c 1 -b 16 -e signed-integer " + out + " (or: ffmpeg -i " + in +
         " -ar 16000 -ac 1 -c:a pcm_s16le " + out + ")";
}

}  // namespace

std::vector<std::int16_t> read_speech_wav(const std::string& path) {
  struct Close {
    void operator()(SNDFILE* file) const { sf_close(file); }
  };
  SF_INFO info{};
  std::unique_ptr<SNDFILE, Close> file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) throw std::runtime_error("cannot read the WAV " + path + ": " + sf_strerror(nullptr));
  const int container = info.format & SF_FORMAT_TYPEMASK;
  if ((container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) || info.channels != 1 ||
      info.samplerate != synthetic::SAMPLE_RATE || (info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) {
    throw std::runtime_error(wrong_format(path, info));
  }
  std::vector<std::int16_t> samples(static_cast<std::size_t>(info.frames));
  // One frame is one sample here because the check above lets only mono through; with more
  // channels the buffer would be too small.
  if (sf_readf_short(file.get(), samples.data(), info.frames) != info.frames) {
    throw std::runtime_error("cannot read the WAV " + path + ": " + sf_strerror(file.get()));
  }
  if (samples.empty()) throw std::runtime_error(path + " holds no sound");
  return samples;
}

Demo::Demo(const DemoOptions& options) : Demo(options, speech_samples(options)) {}

// The speech is read first, so that a bad WAV starts nothing.
Demo::Demo(const DemoOptions& options, const std::vector<std::int16_t>& speech)
    : folder_(make_folder()),
      watch_(folder_),
      model_dir_(options.model),
      material_(options.play_wav.empty() ? std::string(DEMO_SCRIPT) : options.play_wav),
      pause_seconds_(options.pause_seconds) {
  // If a step below throws, ~Demo does not run, but watch_ is already built: its destructor ends
  // the group and removes the folder.
  if (model_dir_.empty()) {
    model_dir_ = (folder_ / "model").string();
    synthetic::write_model(model_dir_);
  }
  microphone_ = start_microphone(folder_ / "microphone", watch_.group());
  speech_path_ = microphone_->store(speech);
  due_ = tools::monotonic_seconds() + WARM_SECONDS;
}

Demo::~Demo() {
  // The player goes first because it plays into the microphone. watch_ is destroyed after this
  // body and ends whatever is left in the group.
  player_ = tools::ChildProcess();
  microphone_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::vector<std::string> Demo::worker_env() const { return microphone_->env(); }

bool Demo::speaking() {
  if (!player_.running()) return false;
  if (!player_.wait_exit(0.0)) return true;
  // The pause counts from the call that notices the end, so the console has to keep calling this.
  due_ = tools::monotonic_seconds() + pause_seconds_;
  return false;
}

void Demo::speak_soon() {
  player_ = tools::ChildProcess();
  // Zero lies before any later reading of the clock, so due_ no longer holds tick() back; the
  // warm-up check still does.
  due_ = 0.0;
}

bool Demo::tick(bool listening) {
  if (!listening || speaking()) return false;
  const double now = tools::monotonic_seconds();
  if (now < due_ || microphone_->keeper_age() < WARM_SECONDS) return false;
  player_ = microphone_->play_file(speech_path_);
  return true;
}

}  // namespace voice::console
