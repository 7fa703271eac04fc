#include "worker/model_check.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "recognition/vosk_api.h"
#include "worker/named_thread.h"

extern char** environ;

namespace voice {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PROVE_MODEL_ARG = "--prove-model";

// How the proof ended, as the proof process's exit status.
enum ProofExit : int {
  PROOF_PASSED = 0,
  PROOF_NOT_LOADED = 10,
  PROOF_NO_DECODER = 11,
  PROOF_AUDIO_REFUSED = 12,
  PROOF_NO_RESULT = 13,
  PROOF_CALLER_GONE = 14,
  PROOF_BAD_ARGUMENTS = 15,
};

constexpr int PROOF_RATE = 16000;
constexpr int PROOF_SILENCE_BYTES = PROOF_RATE * 2 * 3 / 10;  // 0.3 s of 16-bit mono
constexpr int PROOF_CHUNK_BYTES = 640;
constexpr std::size_t KEPT_ERROR_BYTES = 8192;
constexpr std::size_t CAUSE_CHARS = 300;
constexpr auto CALLER_CHECK_EVERY = std::chrono::milliseconds(50);
// The caller check only sleeps and asks for the parent's id.
constexpr std::size_t CALLER_CHECK_STACK = 64 * 1024;

bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// The folder that holds the decoding graph, in libvosk's two model layouts;
// throws when neither layout's model files are there.
fs::path graph_folder(const fs::path& model, const std::string& failure) {
  const bool am = present(model / "am" / "final.mdl");
  const bool conf = present(model / "conf" / "model.conf");
  if (am && conf) return model / "graph";
  if (present(model / "final.mdl") && present(model / "mfcc.conf")) return model;
  if (!am && !conf) throw std::runtime_error(failure + "am/final.mdl and conf/model.conf are missing");
  throw std::runtime_error(failure + (am ? "conf/model.conf" : "am/final.mdl") + " is missing");
}

// The model files that libvosk needs and the decoding graph, checked by name.
void check_files(const std::string& path, const std::string& failure) {
  const fs::path model(path);
  std::error_code error;
  const fs::file_status status = fs::status(model, error);
  if (error && error != std::errc::no_such_file_or_directory) throw std::runtime_error(failure + error.message());
  if (!fs::exists(status)) throw std::runtime_error(failure + "no such directory");
  if (!fs::is_directory(status)) throw std::runtime_error(failure + "not a directory");
  const fs::path graph = graph_folder(model, failure);
  if (!present(graph / "HCLG.fst") && !(present(graph / "HCLr.fst") && present(graph / "Gr.fst"))) {
    const std::string where = graph == model ? "" : "graph/";
    throw std::runtime_error(failure + "no decoding graph (" + where + "HCLG.fst, or " + where + "HCLr.fst with " +
                             where + "Gr.fst)");
  }
}

// In the proof process: load, make a decoder, decode silence, take the final result.
ProofExit prove(const std::string& path) {
  vosk_set_log_level(-1);
  VoskModel* model = vosk_model_new(path.c_str());
  if (model == nullptr) return PROOF_NOT_LOADED;
  VoskRecognizer* recognizer = vosk_recognizer_new(model, static_cast<float>(PROOF_RATE));
  if (recognizer == nullptr) return PROOF_NO_DECODER;
  const std::vector<char> silence(PROOF_CHUNK_BYTES, 0);
  for (int fed = 0; fed < PROOF_SILENCE_BYTES; fed += PROOF_CHUNK_BYTES) {
    if (vosk_recognizer_accept_waveform(recognizer, silence.data(), PROOF_CHUNK_BYTES) < 0) return PROOF_AUDIO_REFUSED;
  }
  const char* result = vosk_recognizer_final_result(recognizer);
  if (result == nullptr || std::strchr(result, '{') == nullptr) return PROOF_NO_RESULT;
  vosk_recognizer_free(recognizer);
  vosk_model_free(model);
  return PROOF_PASSED;
}

// Both ends close on exec; the proof process gets the write end as its
// standard error through the spawn's file actions alone.
void make_pipe(int ends[2], const std::string& failure) {
  if (pipe(ends) != 0) throw std::runtime_error(failure + "cannot start its check: " + std::strerror(errno));
  fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  fcntl(ends[1], F_SETFD, FD_CLOEXEC);
}

pid_t spawn_proof(const std::string& program, const std::string& path, int error_out, const std::string& failure) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&files, error_out, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // nothing but the three descriptors above
#endif
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<std::string> args = {program, std::string(PROVE_MODEL_ARG), path, std::to_string(getpid())};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  const int error = posix_spawn(&child, program.c_str(), &files, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
  if (error != 0) throw std::runtime_error(failure + "cannot start its check: " + std::strerror(error));
  return child;
}

std::string read_all(int fd) {
  std::string kept;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    kept.append(buffer, static_cast<std::size_t>(n));
    if (kept.size() > 2 * KEPT_ERROR_BYTES) kept.erase(0, kept.size() - KEPT_ERROR_BYTES);
  }
  return kept;
}

// The text of libvosk's last ERROR or ASSERTION_FAILED line, without its
// "(VoskAPI:function():file:line) " prefix; "" when there is none.
std::string last_error(const std::string& output) {
  std::string found;
  std::size_t begin = 0;
  while (begin < output.size()) {
    std::size_t end = output.find('\n', begin);
    if (end == std::string::npos) end = output.size();
    const std::string_view line(output.data() + begin, end - begin);
    if (line.starts_with("ERROR") || line.starts_with("ASSERTION_FAILED")) {
      const std::size_t text = line.find(") ");
      found = std::string(text == std::string_view::npos ? line : line.substr(text + 2));
    }
    begin = end + 1;
  }
  while (!found.empty() && (found.back() == ' ' || found.back() == '\r')) found.pop_back();
  if (found.size() > CAUSE_CHARS) found = found.substr(0, CAUSE_CHARS) + "...";
  return found;
}

std::string signal_name(int sig) {
  switch (sig) {
    case SIGABRT: return "SIGABRT";
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGKILL: return "SIGKILL";
    default: return "signal " + std::to_string(sig);
  }
}

std::string with_detail(std::string text, const std::string& detail) {
  return detail.empty() ? text : text + ": " + detail;
}

void throw_cause(int wait_status, const std::string& failure, const std::string& detail) {
  if (WIFSIGNALED(wait_status)) {
    throw std::runtime_error(
        with_detail(failure + "the speech library crashed (" + signal_name(WTERMSIG(wait_status)) + ")", detail));
  }
  const int code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  switch (code) {
    case PROOF_PASSED: return;
    case PROOF_NOT_LOADED: throw std::runtime_error(with_detail(failure + "the speech library refused it", detail));
    case PROOF_NO_DECODER:
      throw std::runtime_error(with_detail(failure + "it loads but no decoder can be made from it", detail));
    case PROOF_AUDIO_REFUSED:
    case PROOF_NO_RESULT:
      throw std::runtime_error(with_detail(failure + "it loads but cannot decode", detail));
    default:
      throw std::runtime_error(with_detail(failure + "its check ended with status " + std::to_string(code), detail));
  }
}

std::optional<pid_t> read_pid(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value <= 1) return std::nullopt;
  return static_cast<pid_t>(value);
}

}  // namespace

void verify_model(const std::string& path, const std::string& program) {
  const std::string failure = "Failed to load model from " + path + ": ";
  check_files(path, failure);

  int pipe_ends[2];
  make_pipe(pipe_ends, failure);
  pid_t child = -1;
  try {
    child = spawn_proof(program, path, pipe_ends[1], failure);
  } catch (...) {
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    throw;
  }
  close(pipe_ends[1]);
  const std::string output = read_all(pipe_ends[0]);
  close(pipe_ends[0]);
  int wait_status = 0;
  while (waitpid(child, &wait_status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(failure + "its check was lost: " + std::strerror(errno));
  }
  throw_cause(wait_status, failure, last_error(output));
}

bool is_model_proof(int argc, const char* const* argv) { return argc >= 2 && argv[1] == PROVE_MODEL_ARG; }

void run_model_proof(int argc, const char* const* argv) {
  const std::optional<pid_t> caller = argc == 4 ? read_pid(argv[3]) : std::nullopt;
  if (!caller) _exit(PROOF_BAD_ARGUMENTS);
  // Polled rather than signalled: macOS has no way to ask for a signal when
  // the parent dies.
  NamedThread caller_check("voice-model-proof", CALLER_CHECK_STACK, [parent = *caller] {
    while (getppid() == parent) std::this_thread::sleep_for(CALLER_CHECK_EVERY);
    _exit(PROOF_CALLER_GONE);
  });
  _exit(prove(argv[2]));
}

}  // namespace voice
