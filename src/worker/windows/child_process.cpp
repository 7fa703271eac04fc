/*
 * Runs a program without a console window, with NUL as its input and output, and captures the end
 * of what it writes to standard error. run_to_end prepares the handles and the command line,
 * starts the child, drains the pipe until its writers are gone, and only then waits for the exit
 * code. That code ends up in the result either as a crash name or as a plain number.
 */
#include "worker/child_process.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "worker/windows/win32.h"

namespace voice {
namespace {

using win32::Handle;
using win32::widen;

constexpr DWORD ABORT_EXIT_CODE = 3;  // what abort() leaves

std::runtime_error system_failure(const char* what) {
  return std::runtime_error(std::string(what) + " failed (Windows error " + std::to_string(GetLastError()) + ")");
}

// One argument as the C runtime's parser reads it back: quoted, with the
// backslashes before a quote and at the end doubled.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  // An empty argument needs its quotes, or the parser would see no argument at all.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes escape only in front of a quote: one before a quote becomes 2 * 1 + 1 = 3, the
    // last of which escapes the quote, while one before a letter stays single.
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // These now stand before the closing quote, which an undoubled one would escape.
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

std::string read_all(HANDLE pipe, std::size_t kept_bytes) {
  std::string kept;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    kept.append(buffer, got);
    // Trimming only past twice the limit avoids moving the tail on every read. With kept_bytes at
    // 1000, 2500 bytes shrink to the last 1000 but 1900 stay, so the result can be up to twice the
    // limit long.
    if (kept.size() > 2 * kept_bytes) kept.erase(0, kept.size() - kept_bytes);
  }
  return kept;
}

std::string crash_name(DWORD code) {
  switch (code) {
    case ABORT_EXIT_CODE: return "abort";
    case EXCEPTION_ACCESS_VIOLATION: return "access violation";
    case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "division by zero";
    default: {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
      return std::string("exception ") + hex;
    }
  }
}

// Windows error statuses start at 0xC0000000; an access violation is 0xC0000005. A program that
// exits with 3 of its own accord also counts as aborted.
bool is_crash(DWORD code) { return code == ABORT_EXIT_CODE || code >= 0xC0000000u; }

}  // namespace

ProgramEnd run_to_end(const std::string& program, const std::vector<std::string>& args, std::size_t kept_bytes) {
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nothing_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0,
                                nullptr));
  Handle nothing_out(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING,
                                 0, nullptr));
  if (!nothing_in.valid() || !nothing_out.valid()) {
    throw system_failure("opening NUL");
  }
  Handle error_read, error_write;
  if (!CreatePipe(error_read.out(), error_write.out(), &inherited, 0)) throw system_failure("CreatePipe");
  SetHandleInformation(error_read.get(), HANDLE_FLAG_INHERIT, 0);

  // Only these three handles go to the child.
  HANDLE handles[] = {nothing_in.get(), nothing_out.get(), error_write.get()};
  SIZE_T list_bytes = 0;
  // Expected to fail: without a buffer it only reports the size needed.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_bytes);
  std::string list_memory(list_bytes, '\0');
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &list_bytes)) throw system_failure("InitializeProcThreadAttributeList");
  // The list keeps a pointer to `handles`, so the array must live until the list is deleted.
  UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr, nullptr);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nothing_in.get();
  startup.StartupInfo.hStdOutput = nothing_out.get();
  startup.StartupInfo.hStdError = error_write.get();
  startup.lpAttributeList = list;

  const std::wstring program_wide = widen(program);
  std::wstring line;
  append_argument(line, program_wide);
  for (const std::string& arg : args) append_argument(line, widen(arg));
  PROCESS_INFORMATION started{};
  // CreateProcessW may write into the command line, hence the mutable buffer. Inheritance must be
  // TRUE for the handle list to take effect.
  const BOOL created = CreateProcessW(program_wide.c_str(), line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                      &startup.StartupInfo, &started);
  DeleteProcThreadAttributeList(list);
  if (!created) throw system_failure("CreateProcess");
  Handle process(started.hProcess);
  Handle thread(started.hThread);
  // While this end stayed open, ReadFile would never see the end of the pipe and read_all would
  // not return.
  error_write.reset();  // the child's copy is the only writer left

  ProgramEnd end;
  // Read before the wait: a child blocked on a full pipe would never exit.
  end.error_output = read_all(error_read.get(), kept_bytes);
  DWORD code = 0;
  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(process.get(), &code)) {
    throw system_failure("waiting for the program");
  }
  if (is_crash(code)) {
    end.crash = crash_name(code);
  } else {
    end.exit_code = static_cast<int>(code);
  }
  return end;
}

}  // namespace voice
