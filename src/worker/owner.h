// The process that owns the worker: its parent, and the game's process id.
#pragma once

namespace voice {

// The parent process id as the system reports it now.
int parent_pid();

// True only when a signal-0 probe says that no such process exists; every
// other outcome (permission refused included) counts as alive.
bool owner_gone(int pid);

// Ends the process at once with status 0: no destructors, no atexit handlers,
// no flushing, whatever other threads are doing.
[[noreturn]] void exit_now();

}  // namespace voice
