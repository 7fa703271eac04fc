/*
 * Asks the system where the running program lives, and the dynamic loader which loaded file
 * contains a given address.
 */
#include "worker/program_file.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace voice {

std::filesystem::path program_file() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // With no room given, this call only stores the size needed, terminator included.
  _NSGetExecutablePath(nullptr, &size);
  std::string raw(size, '\0');
  if (_NSGetExecutablePath(raw.data(), &size) != 0) return {};
  raw.resize(std::strlen(raw.c_str()));
  char* resolved = realpath(raw.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::filesystem::path exe(resolved);
  // realpath allocated this buffer with malloc; the path holds its own copy.
  std::free(resolved);
  return exe;
#else
  std::error_code error;
  std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", error);
  if (error) return {};
  return exe;
#endif
}

std::optional<std::filesystem::path> library_file(const void* code) {
  Dl_info info{};
  if (::dladdr(code, &info) == 0 || info.dli_fname == nullptr) return std::nullopt;
  return std::filesystem::path(info.dli_fname);
}

}  // namespace voice
