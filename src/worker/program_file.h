// Where this program and the libraries it loaded live on disk.
#pragma once

#include <filesystem>
#include <optional>

namespace voice {

// The running program's file, symbolic links resolved; empty when the system cannot tell.
std::filesystem::path program_file();

// The file of the loaded library (or program) that holds `code`, a function of
// it; nothing when the system cannot tell.
std::optional<std::filesystem::path> library_file(const void* code);

}  // namespace voice
