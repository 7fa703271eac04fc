// Stand-ins for what macOS's headers declare and Linux's lack, so that the
// macOS branches of src/worker/posix/ are compiled (syntax only) here too:
// forced in front of each file, with __APPLE__ defined. Linux's own headers
// come first and are not read again, so the names below change only what the
// files themselves say.
#pragma once

#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>

// macOS names only the calling thread.
int macos_pthread_setname_np(const char* name);
#define pthread_setname_np(name) macos_pthread_setname_np(name)

// macOS's names of struct stat's times.
#define st_mtimespec st_mtim
#define st_ctimespec st_ctim

#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000
