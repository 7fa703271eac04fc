#include "worker/utf8.h"

#include <cstddef>
#include <string_view>

namespace voice {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

bool continuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return byte >= low && byte <= high;
}

// Length of the well-formed sequence at `at`, or 0; `consumed` is the length
// of its longest well-formed prefix (at least 1), which one U+FFFD replaces.
std::size_t sequence_length(std::string_view text, std::size_t at, std::size_t& consumed) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  consumed = 1;
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= text.size()) return 0;
    if (!continuation(byte(at + i), i == 1 ? low : 0x80, i == 1 ? high : 0xBF)) return 0;
    consumed = i + 1;
  }
  return length;
}

}  // namespace

std::string valid_utf8(std::string text) {
  std::size_t at = 0, consumed = 0;
  while (at < text.size()) {
    const std::size_t length = sequence_length(text, at, consumed);
    if (length == 0) break;
    at += length;
  }
  if (at == text.size()) return text;

  std::string out = text.substr(0, at);
  while (at < text.size()) {
    const std::size_t length = sequence_length(text, at, consumed);
    if (length > 0) {
      out.append(text, at, length);
      at += length;
    } else {
      out += REPLACEMENT;
      at += consumed;
    }
  }
  return out;
}

}  // namespace voice
