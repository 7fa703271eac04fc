// Stand-in for macOS's <mach-o/dyld.h> (see ../stand_ins.h).
#pragma once

#include <cstdint>

extern "C" int _NSGetExecutablePath(char* buf, std::uint32_t* bufsize);
