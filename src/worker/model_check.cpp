#include "worker/model_check.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "recognition/vosk_api.h"

namespace voice {
namespace {

namespace fs = std::filesystem;

// How the child's proof ended, as its exit status.
enum ProofExit : int {
  PROOF_PASSED = 0,
  PROOF_NOT_LOADED = 10,
  PROOF_NO_DECODER = 11,
  PROOF_AUDIO_REFUSED = 12,
  PROOF_NO_RESULT = 13,
};

constexpr int PROOF_RATE = 16000;
constexpr int PROOF_SILENCE_BYTES = PROOF_RATE * 2 * 3 / 10;  // 0.3 s of 16-bit mono
constexpr int PROOF_CHUNK_BYTES = 640;
constexpr std::size_t KEPT_ERROR_BYTES = 8192;
constexpr std::size_t CAUSE_CHARS = 300;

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

// In the child: load, make a decoder, decode silence, take the final result.
[[noreturn]] void prove(const std::string& path) {
  vosk_set_log_level(-1);
  VoskModel* model = vosk_model_new(path.c_str());
  if (model == nullptr) _exit(PROOF_NOT_LOADED);
  VoskRecognizer* recognizer = vosk_recognizer_new(model, static_cast<float>(PROOF_RATE));
  if (recognizer == nullptr) _exit(PROOF_NO_DECODER);
  const std::vector<char> silence(PROOF_CHUNK_BYTES, 0);
  for (int fed = 0; fed < PROOF_SILENCE_BYTES; fed += PROOF_CHUNK_BYTES) {
    if (vosk_recognizer_accept_waveform(recognizer, silence.data(), PROOF_CHUNK_BYTES) < 0) _exit(PROOF_AUDIO_REFUSED);
  }
  const char* result = vosk_recognizer_final_result(recognizer);
  if (result == nullptr || std::strchr(result, '{') == nullptr) _exit(PROOF_NO_RESULT);
  vosk_recognizer_free(recognizer);
  vosk_model_free(model);
  _exit(PROOF_PASSED);
}

// The child must not outlive a worker that ends at once (the guardian's exit
// runs no clean-up), or a load stuck on a pipe would be left behind. A timer
// signal asks every 100 ms whether the parent is still there; the load's system
// calls restart after it. No thread: threads after fork are what sanitizers and
// some systems refuse.
pid_t watched_parent = 0;

extern "C" void check_parent(int /*signal*/) {
  if (getppid() != watched_parent) _exit(PROOF_NOT_LOADED);
}

void end_with_parent(pid_t parent) {
  watched_parent = parent;
  struct sigaction action {};
  action.sa_handler = check_parent;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  itimerval every{};
  every.it_interval.tv_usec = 100'000;
  every.it_value.tv_usec = 100'000;
  setitimer(ITIMER_REAL, &every, nullptr);
  check_parent(SIGALRM);
}

[[noreturn]] void run_child(const std::string& path, pid_t parent, int error_pipe) {
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
  }
  dup2(error_pipe, STDERR_FILENO);
  end_with_parent(parent);
  prove(path);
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

}  // namespace

void verify_model(const std::string& path, std::mutex* hold_while_forking) {
  const std::string failure = "Failed to load model from " + path + ": ";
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

  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) throw std::runtime_error(failure + "cannot start its check: " + std::strerror(errno));
  const pid_t parent = getpid();
  std::unique_lock<std::mutex> quiet;
  if (hold_while_forking != nullptr) quiet = std::unique_lock<std::mutex>(*hold_while_forking);
  const pid_t child = fork();
  const int fork_error = errno;
  if (child != 0 && quiet.owns_lock()) quiet.unlock();
  if (child < 0) {
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    throw std::runtime_error(failure + "cannot start its check: " + std::strerror(fork_error));
  }
  if (child == 0) {
    close(pipe_ends[0]);
    run_child(path, parent, pipe_ends[1]);
  }
  close(pipe_ends[1]);
  const std::string output = read_all(pipe_ends[0]);
  close(pipe_ends[0]);
  int wait_status = 0;
  while (waitpid(child, &wait_status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(failure + "its check was lost: " + std::strerror(errno));
  }

  const std::string detail = last_error(output);
  if (WIFSIGNALED(wait_status)) {
    throw std::runtime_error(
        with_detail(failure + "the speech library crashed (" + signal_name(WTERMSIG(wait_status)) + ")", detail));
  }
  switch (WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1) {
    case PROOF_PASSED: return;
    case PROOF_NOT_LOADED: throw std::runtime_error(with_detail(failure + "the speech library refused it", detail));
    case PROOF_NO_DECODER:
      throw std::runtime_error(with_detail(failure + "it loads but no decoder can be made from it", detail));
    case PROOF_AUDIO_REFUSED:
    case PROOF_NO_RESULT:
      throw std::runtime_error(with_detail(failure + "it loads but cannot decode", detail));
    default:
      throw std::runtime_error(with_detail(
          failure + "its check ended with status " + std::to_string(WEXITSTATUS(wait_status)), detail));
  }
}

}  // namespace voice
