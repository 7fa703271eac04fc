/*
 * Finds the file behind the running program or behind the module that holds a given code address.
 * Both lookups share one helper, which asks Windows for the module's name and resolves it to a
 * canonical path, or keeps the name as given when that fails.
 */
#include "worker/program_file.h"

#include <windows.h>

#include <string>
#include <system_error>

namespace voice {
namespace {

// The file of a loaded module; empty when it cannot be read.
std::filesystem::path module_file(HMODULE module) {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
    if (length == 0) return {};
    // A name that does not fit fills the whole buffer, so only a shorter length proves it
    // complete.
    if (length < name.size()) {
      name.resize(length);
      break;
    }
    name.resize(name.size() * 2);  // cut short: a long path
  }
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(name, error);
  return error ? std::filesystem::path(name) : resolved;
}

}  // namespace

std::filesystem::path program_file() { return module_file(nullptr); }

std::optional<std::filesystem::path> library_file(const void* code) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(code), &module)) {
    return std::nullopt;
  }
  std::filesystem::path file = module_file(module);
  if (file.empty()) return std::nullopt;
  return file;
}

}  // namespace voice
