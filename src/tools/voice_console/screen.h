// The screen of voice-console as a pure function of its state, and the ANSI
// frame that repaints it in place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/voice_console/console.h"

namespace voice::console {

// At most `height` lines, none wider than `width` columns (one column per
// code point; control characters shown as '?').
std::vector<std::string> render_screen(const ConsoleState& state, int width, int height);

// Cursor home, each line with the rest of its row cleared, the rows below cleared.
std::string screen_frame(const std::vector<std::string>& lines);

std::string fit(std::string_view line, int width);

// "[##########--------------------]" for a level from 0.0 to 1.0.
std::string level_bar(double level, int cells);

}  // namespace voice::console
