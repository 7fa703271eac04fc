#include "worker/owner.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>

namespace voice {
namespace {

std::uint64_t as_number(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// When the process behind `process` was created; 0 when that cannot be read.
std::uint64_t created(HANDLE process) {
  FILETIME creation{}, exit{}, kernel{}, user{};
  if (!GetProcessTimes(process, &creation, &exit, &kernel, &user)) return 0;
  return as_number(creation);
}

// True when no running process has id `pid`. With `not_after` set, a process
// created later than that instant is another one that reuses the id.
bool ended(int pid, std::uint64_t not_after = 0) {
  if (pid <= 0) return false;
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  bool gone = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  if (!gone && not_after != 0) {
    const std::uint64_t born = created(process);
    gone = born != 0 && born > not_after;
  }
  CloseHandle(process);
  return gone;
}

std::uint64_t this_process_created() { return created(GetCurrentProcess()); }

}  // namespace

int parent_pid() {
  const DWORD self = GetCurrentProcessId();
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snapshot);
  return static_cast<int>(parent);
}

// A parent is older than its child: a process under the parent's id that was
// created after this one has taken over an ended parent's id.
bool orphaned(int launch_parent) { return ended(launch_parent, this_process_created()); }

bool parent_gone(int launch_parent) { return ended(launch_parent, this_process_created()); }

bool owner_gone(int pid) { return ended(pid); }

void exit_now(int status) {
  // ExitProcess would still run the libraries' detach code.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  for (;;) Sleep(INFINITE);
}

int process_id() { return static_cast<int>(GetCurrentProcessId()); }

}  // namespace voice
