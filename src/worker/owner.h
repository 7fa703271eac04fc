// The processes whose life bounds the worker's: the parent that started it,
// and the game that owns it (--parent-pid).
#pragma once

namespace voice {

// The id of the process that started this one, as the system reports it now.
// POSIX hands an orphan to another process (init, 1), so the id changes when
// the parent ends. Windows keeps the id of an ended parent, and reports 0 for
// a process that no Windows process started (a program that Wine runs from a
// Unix shell).
int parent_pid();

// True when the worker had lost its parent before `launch_parent` (the value of
// parent_pid() at its start) was taken: on POSIX it was handed to init (1), on
// Windows that process had already ended. 0, no parent known, is no orphan.
bool orphaned(int launch_parent);

// True once the parent taken at the start is gone: on POSIX the parent id has
// changed, on Windows the process has ended. Never true for 0.
bool parent_gone(int launch_parent);

// True only when the system says that no process `pid` exists (or, on Windows,
// that it has ended); every other outcome (permission refused included) counts
// as alive.
bool owner_gone(int pid);

// Ends the process at once with `status`: no destructors, no atexit handlers,
// no flushing, no library's own clean-up, whatever other threads are doing.
[[noreturn]] void exit_now(int status = 0);

// This process's id, as its children and the system's tools see it.
int process_id();

}  // namespace voice
