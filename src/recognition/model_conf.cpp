/*
 * Scans the configuration text line by line without copying it, starting from the default and
 * overwriting it at each usable setting. Lines with another name or an unusable value are skipped,
 * so an earlier valid setting survives a later bad one.
 */
#include "recognition/model_conf.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>

namespace voice {
namespace {

constexpr std::string_view FORCED_CUT_OPTION = "--endpoint.rule5.min-utterance-length";

std::string_view trimmed(std::string_view text) {
  // std::isspace is undefined for negative values, hence the cast.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Kaldi's spelling of an option name: lower case, '_' read as '-'.
std::string normalized_name(std::string_view name) {
  std::string out;
  for (char c : name) out += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::int64_t forced_cut_ms_from_conf(std::string_view conf) {
  std::int64_t cut_ms = DEFAULT_FORCED_CUT_MS;
  while (!conf.empty()) {
    const std::size_t newline = conf.find('\n');
    // On the last line newline is npos, and substr then takes all that remains.
    std::string_view line = conf.substr(0, newline);
    conf = newline == std::string_view::npos ? std::string_view() : conf.substr(newline + 1);
    line = trimmed(line.substr(0, line.find('#')));
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || normalized_name(trimmed(line.substr(0, equals))) != FORCED_CUT_OPTION) {
      continue;
    }
    const std::string value(trimmed(line.substr(equals + 1)));
    char* end = nullptr;
    const double seconds = std::strtod(value.c_str(), &end);
    // The whole value must be a number: "20s" stops strtod before the end and is skipped.
    if (value.empty() || end != value.c_str() + value.size() || !std::isfinite(seconds)) continue;
    // "12.5" gives 12500. Zero or less gives 0, and the cap of 1e9 seconds keeps the product
    // within 64 bits.
    cut_ms = seconds <= 0.0 ? 0 : static_cast<std::int64_t>(std::llround(std::min(seconds, 1e9) * 1000.0));
  }
  return cut_ms;
}

}  // namespace voice
