/*
 * Decides whether a speech model can be used by looking for its files and then loading it in a
 * second process. In the calling process, verify_model runs check_files, starts the program
 * through run_to_end, and lets throw_cause turn the exit status and the captured error text into
 * an exception or a plain return. In the second process, run_model_proof watches the caller on one
 * thread while prove loads and decodes on another. The two sides agree on the argument order and
 * the ProofExit values, so a change to either must be made at both ends.
 */
#include "worker/model_check.h"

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
#include "worker/child_process.h"
#include "worker/files.h"
#include "worker/named_thread.h"
#include "worker/owner.h"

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
  // throw_cause has no case for this status or the next, so they are reported by number, as in
  // "its check ended with status 15".
  PROOF_CALLER_GONE = 14,
  PROOF_BAD_ARGUMENTS = 15,
};

constexpr int PROOF_RATE = 16000;
constexpr int PROOF_SILENCE_BYTES = PROOF_RATE * 2 * 3 / 10;  // 0.3 s of 16-bit mono
// The 9600 bytes of silence make exactly 15 chunks of 640, 20 ms each. prove feeds whole chunks,
// so a total that is not a multiple would be rounded up.
constexpr int PROOF_CHUNK_BYTES = 640;
constexpr std::size_t KEPT_ERROR_BYTES = 8192;
constexpr std::size_t CAUSE_CHARS = 300;
constexpr auto CALLER_CHECK_EVERY = std::chrono::milliseconds(50);
// The caller check only sleeps and asks for the parent's id.
constexpr std::size_t CALLER_CHECK_STACK = 64 * 1024;

// A check that fails, for example on a folder that may not be read, counts as absent instead of
// throwing.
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
  // Exactly one of the two files is there at this point, and the message names the other: a lone
  // am/final.mdl gives "conf/model.conf is missing".
  throw std::runtime_error(failure + (am ? "conf/model.conf" : "am/final.mdl") + " is missing");
}

// The model files that libvosk needs and the decoding graph, checked by name.
void check_files(const std::string& path, const std::string& failure) {
  const fs::path model = utf8_path(path);
  std::error_code error;
  const fs::file_status status = fs::status(model, error);
  // A missing path can set the error too; it is let through to get the plainer message below,
  // while other failures keep the system's own words.
  if (error && error != std::errc::no_such_file_or_directory) throw std::runtime_error(failure + error.message());
  if (!fs::exists(status)) throw std::runtime_error(failure + "no such directory");
  if (!fs::is_directory(status)) throw std::runtime_error(failure + "not a directory");
  const fs::path graph = graph_folder(model, failure);
  // One HCLG.fst is enough; without it, HCLr.fst and Gr.fst must both be there, since each is only
  // a part of the graph.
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
  // The early returns free nothing: run_model_proof passes the status straight to exit_now, and
  // the memory goes with the process.
  if (model == nullptr) return PROOF_NOT_LOADED;
  VoskRecognizer* recognizer = vosk_recognizer_new(model, static_cast<float>(PROOF_RATE));
  if (recognizer == nullptr) return PROOF_NO_DECODER;
  const std::vector<char> silence(PROOF_CHUNK_BYTES, 0);
  for (int fed = 0; fed < PROOF_SILENCE_BYTES; fed += PROOF_CHUNK_BYTES) {
    if (vosk_recognizer_accept_waveform(recognizer, silence.data(), PROOF_CHUNK_BYTES) < 0) return PROOF_AUDIO_REFUSED;
  }
  const char* result = vosk_recognizer_final_result(recognizer);
  // The result is JSON text, so one without an opening brace counts as no result. Silence may well
  // give an empty transcript, hence the words are not looked at.
  if (result == nullptr || std::strchr(result, '{') == nullptr) return PROOF_NO_RESULT;
  vosk_recognizer_free(recognizer);
  vosk_model_free(model);
  return PROOF_PASSED;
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
    // Each match replaces the one before, so the last error in the output wins.
    if (line.starts_with("ERROR") || line.starts_with("ASSERTION_FAILED")) {
      // The first ") " closes the prefix: "ERROR (VoskAPI:f():a.cc:7) bad file" gives "bad file",
      // because the bracket after "f(" is followed by a colon. A line without ") " is kept whole.
      const std::size_t text = line.find(") ");
      found = std::string(text == std::string_view::npos ? line : line.substr(text + 2));
    }
    begin = end + 1;
  }
  while (!found.empty() && (found.back() == ' ' || found.back() == '\r')) found.pop_back();
  if (found.size() > CAUSE_CHARS) found = found.substr(0, CAUSE_CHARS) + "...";
  return found;
}

std::string with_detail(std::string text, const std::string& detail) {
  return detail.empty() ? text : text + ": " + detail;
}

void throw_cause(const ProgramEnd& end, const std::string& failure) {
  const std::string detail = last_error(end.error_output);
  // No exit code means that a signal ended the process; this must be tested before the code is
  // read below.
  if (!end.exit_code) {
    throw std::runtime_error(with_detail(failure + "the speech library crashed (" + end.crash + ")", detail));
  }
  const int code = *end.exit_code;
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

std::optional<int> read_pid(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number, so "123x" is refused. 0 would make parent_gone false for
  // ever, and 1 is the id an orphan commonly sees on POSIX, so neither can serve to notice the
  // caller's end.
  if (error != std::errc{} || end != text.data() + text.size() || value <= 1) return std::nullopt;
  return value;
}

}  // namespace

void verify_model(const std::string& path, const std::string& program) {
  const std::string failure = "Failed to load model from " + path + ": ";
  check_files(path, failure);

  ProgramEnd end;
  try {
    // These become argv[1] to argv[3] in the new process, which run_model_proof reads by position.
    end = run_to_end(program, {std::string(PROVE_MODEL_ARG), path, std::to_string(process_id())}, KEPT_ERROR_BYTES);
  } catch (const std::exception& error) {
    throw std::runtime_error(failure + "cannot run its check: " + error.what());
  }
  // Called outside the try block, so that its exceptions are not wrapped again as "cannot run its
  // check".
  throw_cause(end, failure);
}

// Looks at the first argument alone; a wrong number of arguments still enters proof mode and ends
// there with PROOF_BAD_ARGUMENTS.
bool is_model_proof(int argc, const char* const* argv) { return argc >= 2 && argv[1] == PROVE_MODEL_ARG; }

void run_model_proof(int argc, const char* const* argv) {
  const std::optional<int> caller = argc == 4 ? read_pid(argv[3]) : std::nullopt;
  if (!caller) exit_now(PROOF_BAD_ARGUMENTS);
  // Polled rather than signalled: macOS has no way to ask for a signal when
  // the parent dies.
  NamedThread caller_check("voice-model-proof", CALLER_CHECK_STACK, [parent = *caller] {
    while (!parent_gone(parent)) std::this_thread::sleep_for(CALLER_CHECK_EVERY);
    exit_now(PROOF_CALLER_GONE);
  });
  // Returning instead would destroy caller_check, whose join would wait for the caller to end
  // while the caller waits for this process.
  exit_now(prove(argv[2]));
}

}  // namespace voice
