// The program's version, as its crash report gives it.
#pragma once

#include <string_view>

namespace voice {

// The project's version and the commit the program was built from, e.g.
// "0.1.0 (commit 55f3b10a2c4d)", with "+changes" after the commit when the
// build had changes that were not committed.
std::string_view program_version();

}  // namespace voice
