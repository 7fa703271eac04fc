#include "worker/named_thread.h"

#include <windows.h>
#include <process.h>

#include "worker/windows/win32.h"

#include <string>
#include <system_error>
#include <utility>

namespace voice {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

// SetThreadDescription came with Windows 10 1607, so it is looked up, not linked.
void name_this_thread(const std::string& name) {
  using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto describe = kernel ? reinterpret_cast<Describe>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))
                         : nullptr;
  if (describe != nullptr) describe(GetCurrentThread(), win32::widen(name).c_str());
}

unsigned __stdcall run_start(void* raw) {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  name_this_thread(start->name);
  start->body();
  return 0;
}

}  // namespace

struct NamedThread::Native {
  HANDLE handle = nullptr;
};

NamedThread::NamedThread(std::string name, std::size_t stack_bytes, std::function<void()> body) {
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  // The size reserves the stack, as a new thread's default of 1 MiB does; Windows rounds it up.
  const auto handle = _beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), run_start, start.get(),
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) throw std::system_error(errno, std::generic_category(), "cannot start thread " + start->name);
  start.release();  // the thread owns it now
  native_.reset(new Native{reinterpret_cast<HANDLE>(handle)});
}

void NamedThread::Join::operator()(Native* native) const noexcept {
  WaitForSingleObject(native->handle, INFINITE);
  CloseHandle(native->handle);
  delete native;
}

}  // namespace voice
