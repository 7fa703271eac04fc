// The timed path: spell words from hypotheses that carry word times and
// confidences. A timed partial token is reported once its (word, start, end)
// key has held for PARTIAL_STABLE_MS of audio and its confidence suffices; a
// final hypothesis is read without waiting and with the same or lower floors.
// The commit cursor, the emitted intervals and the committed prefix shared
// with the raw path keep every spoken occurrence to one report.
#include <algorithm>
#include <cmath>

#include "common/decimal.h"
#include "recognition/hypothesis_fields.h"
#include "recognition/recognizer.h"
#include "recognition/sequence_matcher.h"
#include "recognition/vocabulary.h"

namespace voice {
namespace {

constexpr double ALIAS_CONFIDENCE = 0.5;
constexpr std::int64_t MIN_SPEECH_MS = 120;
constexpr double MAX_OVERLAP = 0.3;
constexpr std::int64_t MIN_ALIAS_SPAN_MS = 80;
constexpr std::int64_t MAX_ALIAS_AGE_MS = 500;

// 60 ms buckets, halves to the even neighbour, so small timing jitter keeps a key.
std::int64_t bucket(double ms) { return static_cast<std::int64_t>(std::nearbyint(ms / 60.0)); }

double required_confidence(const std::string& word, bool final, bool alias_grounds) {
  if (word == "молния") return final ? 0.5 : 0.7;
  if (!final) return word == "ураган" ? 0.8 : MIN_CONFIDENCE;
  return alias_grounds ? ALIAS_CONFIDENCE : MIN_CONFIDENCE;
}

bool overlaps_emitted(const BoundedFifo<std::pair<double, double>>& emitted, double start, double end) {
  for (std::size_t i = 0; i < emitted.size(); ++i) {
    const auto [s, e] = emitted[i];
    const double overlap = std::min(end, e) - std::max(start, s);
    if (overlap > MAX_OVERLAP * std::min(end - start, e - s)) return true;
  }
  return false;
}

}  // namespace

ResultBatch SpellRecognizer::_consume(const Json& data, bool final, double through_ms) {
  const Json hypothesis = normalize_hypothesis(data, final);
  static const Json no_tokens = Json::array();
  auto found = hypothesis.find(final ? "result" : "partial_result");
  const Json& tokens = found != hypothesis.end() && found->is_array() ? *found : no_tokens;

  std::vector<std::string> keyword_words;
  for (const Json& token : tokens) {
    std::string word = string_at(token, "word");
    if (is_spell_word(word)) keyword_words.push_back(std::move(word));
  }
  const std::set<int> skip_indices = _reconcile_committed(keyword_words);

  // The raw path saw this occurrence under an alias spelling for long enough, recently.
  auto explicit_alias_rewrite = [&](int keyword_index, const std::string& word) {
    if (raw_suspended_) return false;
    auto it = raw_alias_evidence_.find(keyword_index);
    if (it == raw_alias_evidence_.end() || it->second.word != word) return false;
    const std::int64_t age = audio_ms_ - it->second.last_ms;
    return it->second.last_ms - it->second.first_ms >= MIN_ALIAS_SPAN_MS && age >= 0 && age <= MAX_ALIAS_AGE_MS;
  };

  ResultBatch results;
  std::map<TokenKey, std::int64_t> new_pending;
  bool blocked = false;
  int spell_count = 0;
  for (const Json& token : tokens) {
    const std::string word = string_at(token, "word");
    const double start = static_cast<double>(decoder_origin_ms_) + 1000.0 * number_at(token, "start");
    const double end = static_cast<double>(decoder_origin_ms_) + 1000.0 * number_at(token, "end");
    const double confidence = number_at(token, "conf");
    const bool spell = is_spell_word(word);

    int keyword_index = -1;
    if (spell) {
      keyword_index = spell_count++;
      if (skip_indices.contains(keyword_index)) {
        committed_ms_ = std::max(committed_ms_, end);
        bool recorded = false;
        for (std::size_t i = 0; i < emitted_.size() && !recorded; ++i) {
          recorded = emitted_[i].first == start && emitted_[i].second == end;
        }
        if (!recorded) emitted_.push({start, end});
        continue;
      }
    }

    if ((start + end) / 2.0 <= committed_ms_ || end > through_ms) continue;

    TokenKey key{word, bucket(start), bucket(end)};
    auto clock = pending_.find(key);
    const std::int64_t since = clock != pending_.end() ? clock->second : audio_ms_;
    new_pending.emplace(std::move(key), since);

    if (blocked || (!final && audio_ms_ - since < PARTIAL_STABLE_MS)) {
      blocked = true;
      continue;
    }

    double required = 0.0;
    if (spell) {
      auto variant_it = token.find("recognized_variant");
      const std::string variant =
          variant_it != token.end() && variant_it->is_string() ? variant_it->get<std::string>() : word;
      auto alias = ALIASES.find(variant);
      const bool heard_alias = variant != word && alias != ALIASES.end() && alias->second == word;
      const bool alias_grounds = final && (heard_alias || explicit_alias_rewrite(keyword_index, word));
      required = required_confidence(word, final, alias_grounds);
      if (!final && confidence < required) {
        blocked = true;
        continue;
      }
    }

    committed_ms_ = std::max(committed_ms_, end);
    if (!spell || confidence < required || speech_ms_ < MIN_SPEECH_MS) continue;
    if (overlaps_emitted(emitted_, start, end)) continue;

    emitted_.push({start, end});
    raw_committed_ = std::max(raw_committed_, keyword_index + 1);
    if (!raw_suspended_) {
      const auto n = std::min<std::size_t>(static_cast<std::size_t>(raw_committed_), keyword_words.size());
      raw_committed_words_.assign(keyword_words.begin(), keyword_words.begin() + static_cast<std::ptrdiff_t>(n));
    }

    const double delay = std::max(0.0, static_cast<double>(audio_ms_) - end);
    const double now = clock_();
    const double queue_delay = last_capture_ ? std::max(0.0, (now - *last_capture_) * 1000.0) : 0.0;
    SpellResult result;
    result.kind = ResultKind::timed;
    result.accepted = true;
    result.word = result.text = result.candidate = word;
    result.confidence = result.full_confidence = round_half_even(confidence, 4);
    result.latency_ms = round_half_even(delay + queue_delay, 2);
    result.audio_latency_ms = round_half_even(delay, 2);
    result.word_start_ms = round_half_even(start, 2);
    result.word_end_ms = round_half_even(end, 2);
    result.emitted_audio_ms = audio_ms_;
    result.source = final ? "final" : "partial";
    results.push_back(std::move(result));
    segment_had_command_ = true;
  }

  if (final) {
    pending_.clear();
  } else {
    pending_ = std::move(new_pending);
  }
  return results;
}

std::set<int> SpellRecognizer::_reconcile_committed(const std::vector<std::string>& words) const {
  const std::vector<std::string>& committed = raw_committed_words_;
  std::set<int> indices;
  if (words.size() >= committed.size() && std::equal(committed.begin(), committed.end(), words.begin())) {
    for (std::size_t i = 0; i < committed.size(); ++i) indices.insert(static_cast<int>(i));
    return indices;
  }
  for (const EditBlock& block : edit_script(committed, words)) {
    const bool collect = block.tag == EditTag::equal || block.tag == EditTag::replace ||
                         (block.tag == EditTag::insert && block.a_begin < committed.size());
    if (!collect) continue;
    for (std::size_t j = block.b_begin; j < block.b_end; ++j) indices.insert(static_cast<int>(j));
  }
  return indices;
}

}  // namespace voice
