// Proof that a speech model directory can be used, taken before the real load.
//
// libvosk cannot be trusted to report every broken model: some corruptions of
// am/final.mdl make it abort the whole process inside vosk_model_new, and a
// model without its decoding graph loads as if nothing were wrong. So the model
// is first loaded, and a short stretch of silence decoded, in a process of its
// own whose death cannot take the worker with it, and the graph files that
// libvosk does not insist on are checked by name.
//
// That process is the worker program started afresh in its proof mode, never a
// fork: after fork() in a threaded process the child may make only
// async-signal-safe calls until it execs (on macOS a forked child that touches
// Objective-C or CoreFoundation state is killed), and loading a model is far
// from that.
#pragma once

#include <string>

namespace voice {

// Returns when the model at `path` loads and decodes. Otherwise throws
// std::runtime_error with the cause: a missing or non-directory path, missing
// model or graph files, a load that libvosk refused, or a proof process that
// died by a signal (the signal named). Has no time limit of its own: a load
// that hangs hangs here, where the worker's guardian covers it. The proof
// process's output on standard error is read, not passed on; its last error
// line becomes part of the cause.
//
// `program` is the worker program (or any program whose main() starts with
// is_model_proof / run_model_proof below), started in its proof mode.
void verify_model(const std::string& path, const std::string& program);

// The proof mode: `<program> --prove-model <model dir> <pid of the caller>`.
// True when the command line asks for it.
bool is_model_proof(int argc, const char* const* argv);

// Runs the proof for that command line and ends the process with an exit
// status that tells verify_model how it went, running no clean-up. Ends it as
// soon as its caller is gone, so a worker that ends in the middle of a hanging
// load leaves no proof process behind.
[[noreturn]] void run_model_proof(int argc, const char* const* argv);

}  // namespace voice
