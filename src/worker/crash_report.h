// A report on standard error when the worker dies of a fault, so that a crash
// on a player's machine leaves more behind than an exit status.
//
// On SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT the process writes, between
// the two marker lines below:
//
//   --- voice-worker crash report ---
//   signal: SIGSEGV (11), address 0x10 (address not mapped)
//   thread: voice-worker (tid 4242)
//   version: 0.1.0 (commit 55f3b10)
//   model: /path/to/models/vosk-model-small-ru-0.22
//   backtrace:
//   /path/to/voice-worker(_ZN5voice6Worker11drain_audioEv+0x5c)[0x55d0c8e3c27c]
//   ...
//   --- end of crash report ---
//
// and then dies by the same signal, so that its exit status stays what it
// would have been without the report (128 + N to a shell). A signal sent by
// another process names the sender instead of an address. Frames without a
// name are an offset into their file: `addr2line -Cfpe FILE OFFSET` names them.
#pragma once

#include <string_view>

namespace voice {

inline constexpr std::string_view CRASH_REPORT_BEGIN = "--- voice-worker crash report ---";
inline constexpr std::string_view CRASH_REPORT_END = "--- end of crash report ---";

// Call once, at the start of the process, on its main thread. The handler uses
// only async-signal-safe calls and allocates nothing: everything it needs
// (the texts, the backtrace's library, a stack of its own for the calling
// thread, where it runs even after that stack overflowed) is set up here.
// Threads made with NamedThread have a signal stack too; other threads
// (the audio library's) report on their own stack.
void install_crash_report(std::string_view version, std::string_view model_folder);

}  // namespace voice
