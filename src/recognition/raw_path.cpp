// The raw fast path: a spell word from the untimed partial hypothesis once it
// has kept its place among the hypothesis's spell words long enough. It has no
// times and no confidences, so an occurrence is known by its index among the
// spell words, the same index the timed path uses; the committed prefix shared
// with the timed path keeps every occurrence to one report. An occurrence it
// first sees after a dropout in the utterance it leaves to the timed path.
#include <algorithm>

#include "recognition/recognizer.h"
#include "recognition/vocabulary.h"

namespace voice {
namespace {

// The last word of a hypothesis is the one the decoder is still hearing; there
// every spell word but the three below waits for the longer threshold.
constexpr std::int64_t LAST_WORD_STABLE_MS = 520;
constexpr std::int64_t MIN_SPEECH_MS = 120;
constexpr std::int64_t ALIAS_CONTINUITY_MS = 40;

bool keeps_short_threshold(const std::string& word) { return word == "огонь" || word == "вода" || word == "воздух"; }

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    const std::size_t begin = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > begin) words.push_back(text.substr(begin, i - begin));
  }
  return words;
}

}  // namespace

ResultBatch SpellRecognizer::_consume_raw(const Json& data) {
  const Json hypothesis = normalize_hypothesis(data, false);
  auto text = hypothesis.find("partial");
  const std::vector<std::string> words =
      split_words(text != hypothesis.end() && text->is_string() ? fold_word(text->get<std::string>()) : "");
  auto variants = hypothesis.find("recognized_variants");
  auto variant_at = [&](std::size_t position) {
    if (variants == hypothesis.end() || !variants->is_array() || position >= variants->size() ||
        !(*variants)[position].is_string()) {
      return words[position];
    }
    return (*variants)[position].get<std::string>();
  };
  std::vector<std::size_t> keyword_positions;
  std::vector<std::string> spell_words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!is_spell_word(words[i])) continue;
    keyword_positions.push_back(i);
    spell_words.push_back(words[i]);
  }
  raw_last_spell_words_ = spell_words;

  if (raw_suspended_) {
    raw_alias_evidence_.clear();
    return {};
  }
  // The decoder rewrote what either path already committed: stay out until the
  // utterance or the decoder changes.
  if (spell_words.size() < raw_committed_words_.size() ||
      !std::equal(raw_committed_words_.begin(), raw_committed_words_.end(), spell_words.begin())) {
    raw_suspended_ = true;
    raw_pending_.clear();
    raw_alias_evidence_.clear();
    return {};
  }
  std::erase_if(raw_alias_evidence_, [&](const auto& entry) {
    const auto& [index, evidence] = entry;
    return static_cast<std::size_t>(index) >= spell_words.size() || evidence.word != spell_words[index];
  });

  std::map<OccurrenceKey, std::int64_t> new_pending;
  ResultBatch results;
  bool blocked = false;
  for (std::size_t n = 0; n < spell_words.size(); ++n) {
    const int index = static_cast<int>(n);
    if (index < raw_committed_) continue;
    const std::string& word = spell_words[n];
    const std::size_t position = keyword_positions[n];

    const std::string variant = variant_at(position);
    auto alias = ALIASES.find(variant);
    if (variant != word && alias != ALIASES.end() && alias->second == word) {
      auto previous = raw_alias_evidence_.find(index);
      const bool unbroken = previous != raw_alias_evidence_.end() && previous->second.word == word &&
                            audio_ms_ - previous->second.last_ms <= ALIAS_CONTINUITY_MS;
      const std::int64_t first = unbroken ? previous->second.first_ms : audio_ms_;
      raw_alias_evidence_[index] = AliasEvidence{word, first, audio_ms_};
    }

    OccurrenceKey key{index, word};
    auto clock = raw_pending_.find(key);
    const std::int64_t since = clock != raw_pending_.end() ? clock->second : audio_ms_;
    new_pending.emplace(std::move(key), since);

    const bool last = position + 1 == words.size();
    const std::int64_t threshold = !keeps_short_threshold(word) && last ? LAST_WORD_STABLE_MS : RAW_STABLE_MS;
    const bool after_dropout = dropout_ && since >= dropout_->first_ms;
    if (blocked || audio_ms_ - since < threshold || speech_ms_ < MIN_SPEECH_MS || after_dropout) {
      blocked = true;
      continue;
    }

    raw_committed_ = index + 1;
    raw_committed_words_.assign(spell_words.begin(), spell_words.begin() + index + 1);
    // No word times here: all that is sure is that the decoder had heard the word by now.
    raw_committed_end_ms_ = std::max(raw_committed_end_ms_.value_or(0.0), static_cast<double>(audio_ms_));
    segment_had_command_ = true;
    SpellResult result;
    result.kind = ResultKind::raw;
    result.accepted = true;
    result.word = result.text = result.candidate = word;
    result.confidence = 0.0;
    result.confidence_available = false;
    result.latency_ms = static_cast<double>(audio_ms_ - since);
    result.emitted_audio_ms = audio_ms_;
    result.source = "stable_raw_partial";
    result.latency_basis = SpellResult::RAW_LATENCY_BASIS;
    results.push_back(std::move(result));
  }

  raw_pending_ = std::move(new_pending);
  return results;
}

}  // namespace voice
