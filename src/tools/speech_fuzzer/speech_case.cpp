/*
 * Gives model kinds, audio edits and whole cases their text form, and reads the first two back.
 * Printing and parsing are a pair: reproduce_command joins the to_text forms into options that the
 * program hands to parse_model_kind and parse_edit, so a spelling changed on one side must change
 * on the other. The parsers accept the whole text or throw, and the message quotes the text they
 * were given.
 */
#include "tools/speech_fuzzer/speech_case.h"

#include <charconv>
#include <optional>
#include <stdexcept>

namespace voice::fuzz {
namespace {

// Digits must fill the whole text: "" and "12ms" are refused, as is a number too big for int. "-5"
// parses and is then refused for its sign.
std::optional<int> whole_number(std::string_view digits) {
  int value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value < 0) return std::nullopt;
  return value;
}

// Single quotes for a POSIX shell.
std::string quoted(const std::string& text) {
  std::string out = "'";
  // A quote cannot be escaped inside single quotes, so it's becomes 'it'\''s': close, an escaped
  // quote, open again.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string to_text(const ModelKind& kind) {
  std::string text = kind.lexicon == synthetic::Lexicon::confusable ? "confusable" : "plain";
  if (kind.follow_partials) text += "+follow";
  if (kind.real_scale) text += "+real-scale";
  return text;
}

ModelKind parse_model_kind(std::string_view text) {
  ModelKind kind;
  std::string_view rest = text;
  auto take = [&](std::string_view part) {
    if (!rest.starts_with(part)) return false;
    rest.remove_prefix(part.size());
    return true;
  };
  if (take("confusable")) {
    kind.lexicon = synthetic::Lexicon::confusable;
  } else if (!take("plain")) {
    throw std::invalid_argument("Unknown model kind '" + std::string(text) + "': plain or confusable, then +follow, +real-scale");
  }
  // Suffixes are taken in the order to_text writes them, so "plain+real-scale+follow" leaves
  // "+follow" over and throws below.
  kind.follow_partials = take("+follow");
  kind.real_scale = take("+real-scale");
  if (!rest.empty()) {
    throw std::invalid_argument("Unknown model kind '" + std::string(text) + "': plain or confusable, then +follow, +real-scale");
  }
  return kind;
}

std::string to_text(const AudioEdit& edit) {
  switch (edit.kind) {
    case EditKind::zero:
      return "zero:" + std::to_string(edit.from_ms) + "-" + std::to_string(edit.to_ms);
    case EditKind::gate:
      return "gate:" + std::to_string(edit.margin_ms);
    case EditKind::release:
      return "release:" + std::to_string(edit.from_ms);
  }
  return {};
}

AudioEdit parse_edit(std::string_view text) {
  auto bad = [&] {
    return std::invalid_argument("Bad audio edit '" + std::string(text) +
                                 "': zero:FROM-TO, gate:MARGIN or release:AT, in whole milliseconds");
  };
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) throw bad();
  const std::string_view name = text.substr(0, colon);
  const std::string_view value = text.substr(colon + 1);
  AudioEdit edit;
  if (name == "zero") {
    const std::size_t dash = value.find('-');
    if (dash == std::string_view::npos) throw bad();
    const auto from = whole_number(value.substr(0, dash));
    const auto to = whole_number(value.substr(dash + 1));
    // The split is at the first dash, so "5--3" has the end "-3", which whole_number refuses. An
    // empty range such as 1300-1300 is refused too.
    if (!from || !to || *to <= *from) throw bad();
    edit = {EditKind::zero, *from, *to, 0};
  } else if (name == "gate") {
    const auto margin = whole_number(value);
    if (!margin) throw bad();
    edit = {EditKind::gate, 0, 0, *margin};
  } else if (name == "release") {
    const auto at = whole_number(value);
    if (!at) throw bad();
    // A release keeps its time in from_ms, where to_text reads it.
    edit = {EditKind::release, *at, 0, 0};
  } else {
    throw bad();
  }
  return edit;
}

// The program's path is relative, so the command works from the folder that holds build. The
// script alone needs quoting; the other parts contain no spaces or quotes.
std::string reproduce_command(const SpeechCase& speech_case) {
  std::string command = "build/speech-fuzzer --model " + to_text(speech_case.model) + " --seed " +
                        std::to_string(speech_case.seed);
  for (const AudioEdit& edit : speech_case.edits) command += " --edit " + to_text(edit);
  return command + " --script " + quoted(speech_case.script);
}

}  // namespace voice::fuzz
