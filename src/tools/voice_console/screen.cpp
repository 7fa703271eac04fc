/*
 * Turns a console state into rows of terminal text, and those rows into one ANSI string.
 * render_screen() builds the head and foot first, gives the rows left between them to the log or
 * the crash report, then cuts the result to the height and passes each row through fit().
 * screen_frame() adds its escape codes after that, so they neither count as columns nor turn into
 * '?'. Nothing is kept between calls, and the caller does the writing.
 */
#include "tools/voice_console/screen.h"

#include <algorithm>
#include <cmath>

namespace voice::console {
namespace {

constexpr int LEVEL_CELLS = 30;

std::string wanted_text(const Wanted& wanted) {
  std::string text = wanted.enabled ? "enabled" : "disabled";
  if (wanted.mode == "ptt") {
    text += wanted.ptt ? "  push-to-talk: TALKING" : "  push-to-talk: key up";
  } else {
    text += "  continuous";
  }
  text += "  device " + device_text(wanted.device);
  text += "  generation " + std::to_string(wanted.generation);
  return text;
}

// A chosen id that the report lacks gets a marked row of its own, so the choice stays visible:
// with 7 chosen and devices 1 and 2 listed, the last row is "  > 7  (not in the list)".
std::vector<std::string> device_lines(const ConsoleState& state) {
  const auto& chosen = state.wanted.device;
  std::vector<std::string> lines;
  lines.push_back(std::string(chosen ? "    " : "  > ") + "default input");
  bool listed = false;
  for (const auto& device : state.report.devices) {
    bool mark = chosen && *chosen == device.id;
    listed = listed || mark;
    lines.push_back((mark ? "  > " : "    ") + std::to_string(device.id) + "  " + device.name);
  }
  if (chosen && !listed) lines.push_back("  > " + std::to_string(*chosen) + "  (not in the list)");
  return lines;
}

// Counts the bytes that do not continue a UTF-8 sequence (10xxxxxx), so a two-byte Cyrillic letter
// is one column.
int columns(std::string_view text) {
  int count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// Wraps `text` behind `label` at its `separator`s, continuation lines
// indented to match; a piece wider than the line is left for fit() to cut.
std::vector<std::string> wrap(const std::string& label, std::string_view text, std::string_view separator,
                              int width) {
  std::vector<std::string> lines{label};
  // Counted in bytes, which equals columns because the labels passed in are ASCII.
  const std::string indent(label.size(), ' ');
  bool fresh = true;
  while (!text.empty()) {
    auto end = text.find(separator);
    std::string_view piece = text.substr(0, end);
    // The last piece has no separator behind it; adding to npos would wrap around to a wrong
    // offset.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + separator.size());
    // Repeated separators collapse into one.
    if (piece.empty()) continue;
    int needed = columns(lines.back()) + static_cast<int>(separator.size()) + columns(piece);
    // With width 20, a line of 14 columns and a piece of 6 need 14 + 1 + 6 = 21, so the piece
    // moves down. A fresh line takes its piece whatever the width, or an overlong piece would only
    // push out empty lines.
    if (!fresh && needed > width) {
      lines.push_back(indent);
      fresh = true;
    }
    if (!fresh) lines.back() += separator;
    lines.back() += piece;
    fresh = false;
  }
  return lines;
}

}  // namespace

std::string fit(std::string_view line, int width) {
  std::string out;
  int columns = 0;
  for (std::size_t i = 0; i < line.size();) {
    auto lead = static_cast<unsigned char>(line[i]);
    // The lead byte gives the sequence length; a stray continuation byte counts as 1, so the loop
    // still advances.
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    length = std::min(length, line.size() - i);
    if (columns >= width) break;
    if (lead < 0x20 || lead == 0x7F) {
      out += '?';  // nothing from the worker may move the cursor
    } else {
      out.append(line.substr(i, length));
    }
    ++columns;
    i += length;
  }
  return out;
}

std::string level_bar(double level, int cells) {
  // NaN would pass through clamp() unchanged, so non-finite levels become 0 first; infinity
  // therefore shows an empty bar.
  double clamped = std::clamp(std::isfinite(level) ? level : 0.0, 0.0, 1.0);
  // Rounds to the nearest cell: 0.25 of 30 is 7.5, drawn as 8. The clamp keeps this within 0 and
  // `cells`, so the remainder below is not negative.
  int filled = static_cast<int>(std::lround(clamped * cells));
  std::string bar = "[";
  bar.append(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(cells - filled), '-');
  return bar + "]";
}

std::vector<std::string> render_screen(const ConsoleState& state, int width, int height) {
  const Report& report = state.report;
  std::vector<std::string> head;

  std::string title = "voice-console  worker pid " + std::to_string(state.worker_pid) +
                      "  port " + std::to_string(state.client_port);
  title += state.worker_port ? " <-> " + std::to_string(state.worker_port) : " (worker not heard yet)";
  head.push_back(title);
  if (state.demo.on) {
    const auto notice = demo_notice(state.demo);
    for (auto& line : wrap("Demo     ", notice[0], " ", width)) head.push_back(std::move(line));
    for (auto& line : wrap("         ", notice[1], " ", width)) head.push_back(std::move(line));
    head.push_back(state.demo.speaking ? "Speaking " + state.demo.spoken : "Speaking (pause; s speaks again now)");
  }
  head.push_back(report.seen ? "State    " + report.state + ": " + report.message
                             : "State    waiting for the worker's first status");
  head.push_back("Level    " + level_bar(report.level, LEVEL_CELLS) + " " + level_text(report.level));
  head.push_back("Wanted   " + wanted_text(state.wanted));
  std::string heard = report.last_text;
  if (!report.last_reason.empty()) heard += " (" + report.last_reason + ")";
  head.push_back("Heard    " + heard);
  head.push_back("Devices");
  for (auto& line : device_lines(state)) head.push_back(std::move(line));
  if (!state.hint.empty()) {
    for (auto& line : wrap("Hint     ", state.hint, " ", width)) head.push_back(std::move(line));
  }
  if (!state.worker_exit.empty()) {
    head.push_back("Worker   exited with " + state.worker_exit + "; press q to leave");
  }

  std::string keys(KEYS_HELP);
  if (state.demo.on) keys += "  " + std::string(DEMO_KEYS_HELP);
  // Breaks only at double spaces, so words joined by a single space stay on one line.
  std::vector<std::string> foot = wrap("Keys     ", keys, "  ", width);
  for (auto& line : wrap("         ", KEYS_NOTE, " ", width)) foot.push_back(std::move(line));

  std::vector<std::string> lines = head;
  // The 1 is the section's heading: height 24 with 9 head and 3 foot rows leaves 11. At zero or
  // less the section is dropped, heading included.
  int room = height - static_cast<int>(head.size() + foot.size()) - 1;
  if (room > 0) {
    // A crash report takes the log's place, its start first: it says what happened.
    const bool crashed = !state.crash_report.empty();
    lines.push_back(crashed ? "Crash report of the worker (printed again when you leave)" : "Log");
    const std::size_t total = crashed ? state.crash_report.size() : state.log.size();
    const std::size_t shown = std::min<std::size_t>(total, static_cast<std::size_t>(room));
    for (std::size_t i = 0; i < shown; ++i) {
      // The log shows its tail: of 50 entries with 11 rows, indexes 39 to 49.
      lines.push_back("  " + (crashed ? state.crash_report[i] : state.log[total - shown + i]));
    }
    // Blank rows fill the section, which holds the foot at the bottom of the screen.
    for (std::size_t i = shown; i < static_cast<std::size_t>(room); ++i) lines.emplace_back();
  }
  lines.insert(lines.end(), foot.begin(), foot.end());

  // Takes effect when head and foot alone overfill the screen; the foot goes first, as it is last.
  if (height >= 0 && lines.size() > static_cast<std::size_t>(height)) lines.resize(static_cast<std::size_t>(height));
  for (auto& line : lines) line = fit(line, width);
  return lines;
}

std::string screen_frame(const std::vector<std::string>& lines) {
  std::string frame = "\x1b[H";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    frame += lines[i];
    frame += "\x1b[K";
    // No line break after the last row: on a full screen it would scroll the top row away.
    if (i + 1 < lines.size()) frame += "\r\n";
  }
  frame += "\x1b[J";
  return frame;
}

}  // namespace voice::console
