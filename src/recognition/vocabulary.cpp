/*
 * Brings decoder output to canonical spell words: each word is folded to one case, looked up among
 * the known spellings, and two adjacent halves of a fireball are joined. A hypothesis with a token
 * array is rebuilt token by token and its text written anew from them; one without goes through
 * its text alone. Both ways keep what was heard beside the canonical word, and the timed path
 * reads the tokens' variants to recognize an alias.
 */
#include "recognition/vocabulary.h"

#include <algorithm>
#include <cstddef>

#include "recognition/hypothesis_fields.h"

namespace voice {

// Words are folded before the lookup, so a spelling must be lower case with "е" for "ё" to be
// found. The table must stay above WORDS and ALIASES, which are filled from it during static
// initialization, in order of definition.
const std::vector<std::pair<std::string, std::vector<std::string>>> SPELL_ALIASES = {
    {"огонь", {"огонь", "огня", "огню", "огнем", "огне", "огни", "огней", "огням", "огнями", "огнях", "агонь"}},
    {"вода", {"вода", "воды", "воду", "воде", "водой", "водою", "вод", "водам", "водами", "водах", "вада"}},
    {"воздух", {"воздух", "воздуха", "воздуху", "воздухом", "воздухе"}},
    {"электро",
     {"электро", "электра", "электру", "електро", "электричество", "электричества", "электричеству",
      "электричеством", "электричестве"}},
    {"фаербол",
     {"фаербол", "фаербал", "файербол", "файрбол", "файербал", "фаерболл", "файерболл", "fireball", "фаербола",
      "фаерболу", "фаерболом", "фаерболе", "фаерболы", "файербола", "файерболом"}},
    {"волна", {"волна", "волны", "волну", "волне", "волной", "волною", "волн", "волнам", "волнами", "волнах"}},
    {"ураган",
     {"ураган", "ураганы", "урагана", "урагану", "ураганом", "урагане", "ураганов", "ураганам", "ураганами",
      "ураганах"}},
    {"молния", {"молния", "молнии", "молнию", "молнией", "молниею", "молний", "молниям", "молниями", "молниях"}},
};

const std::set<std::string> WORDS = [] {
  std::set<std::string> words;
  for (const auto& [word, spellings] : SPELL_ALIASES) words.insert(word);
  return words;
}();

const std::map<std::string, std::string, std::less<>> ALIASES = [] {
  std::map<std::string, std::string, std::less<>> aliases;
  for (const auto& [word, spellings] : SPELL_ALIASES) {
    // emplace keeps the first entry, so a spelling listed under two words would belong to the
    // earlier one.
    for (const auto& spelling : spellings) aliases.emplace(spelling, word);
  }
  return aliases;
}();

// A half is no spelling in the table above, so alone it stays an ordinary word.
const std::set<std::string, std::less<>> FIREBALL_PREFIXES = {"фаер", "файер", "файр"};
const std::set<std::string, std::less<>> FIREBALL_SUFFIXES = {"бол", "бал", "болл", "балл",
                                                              "бола", "балу", "болом", "болы"};

namespace {

void append_code_point(std::string& out, unsigned cp) {
  // Only the two-byte range U+0080..U+07FF is ever produced here.
  out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
  out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

// Compares with ASCII characters alone, so no byte of a multi-byte UTF-8 letter can split a word,
// whatever the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

Json normalize_text(const Json& data, const char* text_key) {
  const std::vector<std::string> words = split_words(fold_word(string_at(data, text_key)));
  const Json* variant_source = nullptr;
  if (auto it = data.find("recognized_variants"); it != data.end() && it->is_array()) variant_source = &*it;
  // Takes the index of the input word, since the output falls behind after a join: with words 0
  // and 1 joined, input word 2 is output word 1. Variants already present win over the words, so
  // normalizing a second time keeps what was first heard.
  auto variant_at = [&](std::size_t i) -> Json {
    if (variant_source == nullptr) return words[i];
    return i < variant_source->size() ? (*variant_source)[i] : Json(words[i]);
  };

  std::vector<std::string> out_words;
  Json variants = Json::array();
  for (std::size_t i = 0; i < words.size();) {
    if (i + 1 < words.size() && FIREBALL_PREFIXES.contains(words[i]) && FIREBALL_SUFFIXES.contains(words[i + 1])) {
      out_words.emplace_back(FIREBALL);
      variants.push_back(words[i] + " " + words[i + 1]);
      i += 2;
    } else {
      out_words.push_back(canonical_word(words[i]));
      variants.push_back(variant_at(i));
      i += 1;
    }
  }
  Json out = data;
  out[text_key] = join_words(out_words);
  out["recognized_variants"] = std::move(variants);
  return out;
}

// Two timed halves of a fireball count as one word only when they were spoken together.
bool spoken_together(const Json& first, const Json& second) {
  const double gap = number_at(second, "start") - number_at(first, "end");
  const double span = number_at(second, "end") - number_at(first, "start");
  // In seconds: halves at 1.00-1.30 and 1.35-1.70 have a gap of 0.05 and a span of 0.70, and are
  // joined; a second half starting at 1.45 leaves a gap of 0.15 and stays a token of its own. A
  // slight overlap is allowed.
  return gap >= -0.03 && gap <= 0.1 && span <= 1.5;
}

Json normalize_tokens(const Json& data, const Json& tokens, const char* token_key, const char* text_key) {
  Json out_tokens = Json::array();
  std::vector<std::string> out_words;
  for (std::size_t i = 0; i < tokens.size();) {
    // The writes by key below need an object, so any other token is replaced by an empty one.
    Json token = tokens[i].is_object() ? tokens[i] : Json::object();
    const std::string word = fold_word(string_at(token, "word"));
    // Set only when absent: on a second pass the word is already "огонь", while the variant must
    // still say "огня".
    if (!token.contains("recognized_variant")) token["recognized_variant"] = word;
    const bool merge = i + 1 < tokens.size() && FIREBALL_PREFIXES.contains(word) &&
                       FIREBALL_SUFFIXES.contains(fold_word(string_at(tokens[i + 1], "word"))) &&
                       spoken_together(tokens[i], tokens[i + 1]);
    if (merge) {
      const Json& next = tokens[i + 1];
      // The token is a copy of the first half, so it keeps that half's start and variant.
      token["word"] = FIREBALL;
      token["end"] = number_at(next, "end");
      token["conf"] = std::min(number_at(tokens[i], "conf"), number_at(next, "conf"));
      i += 2;
    } else {
      token["word"] = canonical_word(word);
      i += 1;
    }
    out_words.push_back(token["word"].get<std::string>());
    out_tokens.push_back(std::move(token));
  }
  // Every other key copied in its place; the old tokens are not copied only to be replaced.
  Json out = Json::object();
  for (auto it = data.begin(); it != data.end(); ++it) out[it.key()] = it.key() == token_key ? Json() : *it;
  out[token_key] = std::move(out_tokens);
  // A text in the input that disagrees with the tokens is replaced, so the two match afterwards.
  out[text_key] = join_words(out_words);
  return out;
}

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t begin = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // Trailing spaces bring the scan to the end with nothing read; without this check they would
    // add an empty word.
    if (i > begin) words.emplace_back(text.substr(begin, i - begin));
  }
  return words;
}

// An exact match: "огня" counts only after canonical_word has made it "огонь".
bool is_spell_word(std::string_view word) { return WORDS.contains(std::string(word)); }

std::string fold_word(std::string_view word) {
  // The decoder writes lower-case Cyrillic and ASCII; upper case can only come
  // from tests or other sources, so only Cyrillic U+0400..U+042F and ASCII are
  // folded, and "ё" becomes "е". Anything else, valid or not, is copied as is.
  std::string out;
  out.reserve(word.size());
  for (std::size_t i = 0; i < word.size(); ++i) {
    const auto lead = static_cast<unsigned char>(word[i]);
    if (lead >= 'A' && lead <= 'Z') {
      out.push_back(static_cast<char>(lead - 'A' + 'a'));
      continue;
    }
    if ((lead == 0xD0 || lead == 0xD1) && i + 1 < word.size()) {
      const auto trail = static_cast<unsigned char>(word[i + 1]);
      // Without a continuation byte the lead is copied alone, and the next byte is examined on its
      // own.
      if ((trail & 0xC0) == 0x80) {
        unsigned cp = ((lead & 0x1Fu) << 6) | (trail & 0x3Fu);
        // Must come before the ranges: U+0401 also lies in the last one, which would turn it into
        // "ё" instead of "е".
        if (cp == 0x0401 || cp == 0x0451) {
          cp = 0x0435;  // Ё, ё -> е
        } else if (cp >= 0x0410 && cp <= 0x042F) {
          cp += 0x20;
        } else if (cp >= 0x0400 && cp <= 0x040F) {
          cp += 0x50;
        }
        // Both bytes are encoded again because folding can change the lead: "Р" (0xD0 0xA0,
        // U+0420) becomes U+0440, which is 0xD1 0x80.
        append_code_point(out, cp);
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(lead));
  }
  return out;
}

std::string canonical_word(std::string_view word) {
  std::string folded = fold_word(word);
  auto it = ALIASES.find(folded);
  // An unknown word comes back folded, not as it was given.
  return it != ALIASES.end() ? it->second : folded;
}

Json normalize_hypothesis(const Json& data, bool final) {
  const char* token_key = final ? "result" : "partial_result";
  const char* text_key = final ? "text" : "partial";
  // A named object rather than a temporary, so that the choice below binds a reference to `data`
  // instead of copying it. Input that is no object is read as a hypothesis without keys.
  static const Json no_keys = Json::object();
  const Json& source = data.is_object() ? data : no_keys;
  auto tokens = source.find(token_key);
  // An empty token array still goes the token way and leaves an empty text; a null or absent one
  // falls back to the text.
  if (tokens == source.end() || !tokens->is_array()) return normalize_text(source, text_key);
  return normalize_tokens(source, *tokens, token_key, text_key);
}

}  // namespace voice
