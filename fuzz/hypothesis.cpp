// Decoder hypotheses, well-formed or not, through normalize_hypothesis, partial
// and final. The first byte picks how the rest becomes a hypothesis:
//   0: the rest is JSON text (skipped when it does not parse);
//   1: an untimed hypothesis whose text is the rest, raw bytes, invalid UTF-8 included;
//   2: a timed hypothesis: the rest split at NUL bytes into tokens; the first byte
//      of each token sets its gap and length, the remaining bytes are its word.
// Normalization must never throw, must leave its input alone, must give the
// same words when applied to its own output, and must keep one variant per word.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.h"
#include "recognition/vocabulary.h"

namespace {

using voice::Json;

[[noreturn]] void broken(const char* what, const Json& input) {
  std::fprintf(stderr, "%s\ninput: %s\n", what, voice::write_json(input).c_str());
  std::abort();
}

std::vector<std::string_view> split_at_nul(std::string_view bytes) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= bytes.size(); ++i) {
    if (i == bytes.size() || bytes[i] == '\0') {
      parts.push_back(bytes.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  return parts;
}

Json timed(std::string_view bytes, bool final) {
  Json tokens = Json::array();
  double end = 0.0;
  for (std::string_view part : split_at_nul(bytes)) {
    const unsigned code = part.empty() ? 0u : static_cast<unsigned char>(part.front());
    if (!part.empty()) part.remove_prefix(1);
    // Gaps from -0.04 s to 0.11 s straddle the merge window of a split fireball.
    const double start = end + (static_cast<int>(code & 0x0F) - 4) * 0.01;
    end = start + ((code >> 4) + 1) * 0.1;
    Json token;
    token["conf"] = (code % 11) / 10.0;
    token["end"] = end;
    token["start"] = start;
    if (code % 7 != 0) token["word"] = std::string(part);  // now and then no word at all
    tokens.push_back(std::move(token));
  }
  Json hypothesis;
  hypothesis[final ? "result" : "partial_result"] = std::move(tokens);
  hypothesis[final ? "text" : "partial"] = "";
  return hypothesis;
}

Json untimed(std::string_view bytes, bool final) {
  Json hypothesis;
  hypothesis[final ? "text" : "partial"] = std::string(bytes);
  return hypothesis;
}

const Json* words_of(const Json& hypothesis, bool final) {
  if (!hypothesis.is_object()) return nullptr;
  auto it = hypothesis.find(final ? "text" : "partial");
  return it == hypothesis.end() ? nullptr : &*it;
}

std::size_t count_words(const std::string& text) {
  std::size_t count = 0;
  bool in_word = false;
  for (char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    if (!space && !in_word) ++count;
    in_word = !space;
  }
  return count;
}

void check(const Json& input, bool final) {
  const Json copy = input;
  Json once;
  Json twice;
  try {
    once = voice::normalize_hypothesis(input, final);
    twice = voice::normalize_hypothesis(once, final);
  } catch (...) {
    broken("normalize_hypothesis threw", input);
  }
  if (input != copy) broken("normalize_hypothesis changed its input", input);

  const Json* first = words_of(once, final);
  const Json* second = words_of(twice, final);
  if (first == nullptr || !first->is_string()) broken("no text in the normalized hypothesis", input);
  if (second == nullptr || *first != *second) broken("normalizing again changed the words", input);
  voice::write_json(once);

  const char* token_key = final ? "result" : "partial_result";
  if (!once.contains(token_key) || !once[token_key].is_array()) {
    auto variants = once.find("recognized_variants");
    if (variants == once.end() || !variants->is_array()) broken("untimed result without a variant list", input);
    if (variants->size() != count_words(first->get<std::string>())) broken("not one variant per word", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const Json parsed = Json::parse(rest.begin(), rest.end(), nullptr, false);
      if (parsed.is_discarded()) return 0;
      check(parsed, false);
      check(parsed, true);
      break;
    }
    case 1:
      check(untimed(rest, false), false);
      check(untimed(rest, true), true);
      break;
    default:
      check(timed(rest, false), false);
      check(timed(rest, true), true);
      break;
  }
  return 0;
}
