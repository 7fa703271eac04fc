// Proof that a speech model directory can be used, taken before the real load.
//
// libvosk cannot be trusted to report every broken model: some corruptions of
// am/final.mdl make it abort the whole process inside vosk_model_new, and a
// model without its decoding graph loads as if nothing were wrong. So the model
// is first loaded, and a short stretch of silence decoded, in a forked child
// process whose death cannot take the worker with it, and the graph files that
// libvosk does not insist on are checked by name.
#pragma once

#include <mutex>
#include <string>

namespace voice {

// Returns when the model at `path` loads and decodes. Otherwise throws
// std::runtime_error with the cause: a missing or non-directory path, missing
// model or graph files, a load that libvosk refused, or a child that died by a
// signal (the signal named). Has no time limit of its own: a load that hangs
// hangs here, where the worker's guardian covers it. The child's output on
// standard error is read, not passed on; its last error line becomes part of the
// cause.
//
// A forked child inherits every lock as it was at the fork, held ones included,
// but only the forking thread. `hold_while_forking`, when given, is locked just
// around the fork: the worker passes its `lock`, outside of which the guardian
// thread touches neither the allocator nor anything else the child needs.
void verify_model(const std::string& path, std::mutex* hold_while_forking = nullptr);

}  // namespace voice
