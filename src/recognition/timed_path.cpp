// The timed path: spell words from hypotheses that carry word times and
// confidences. A timed partial token is reported once its (word, start, end)
// key has held for PARTIAL_STABLE_MS of audio and its confidence suffices; a
// final hypothesis is read without waiting and with the same or lower floors.
// The commit cursor, the emitted intervals and the committed prefix shared
// with the raw path keep every spoken occurrence to one report.
#include <algorithm>
#include <cmath>

#include "common/decimal.h"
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
// A token ending this close to the end of a segment's audio may be one the
// decoder closed only because the audio stopped: two of its 30 ms output frames.
constexpr double CUT_MARGIN_MS = 60.0;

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

ResultBatch SpellRecognizer::_consume(const Json& data, bool final, double through_ms, std::optional<double> cut_ms) {
  const Json hypothesis = normalize_hypothesis(data, final);
  const auto found = hypothesis.find(final ? "result" : "partial_result");
  const std::vector<TimedWord> words =
      timed_words(found != hypothesis.end() ? *found : Json(), static_cast<double>(decoder_origin_ms_));

  std::vector<TimedWord> keywords;
  for (const TimedWord& w : words) {
    if (w.spell) keywords.push_back(w);
  }
  const std::set<int> skip_indices = _reconcile_committed(keywords);
  // With every committed occurrence in place, the last one's token tells where their audio ends.
  const std::size_t committed = raw_committed_words_.size();
  if (committed > 0 && skip_indices.size() == committed && keywords.size() >= committed &&
      std::equal(raw_committed_words_.begin(), raw_committed_words_.end(), keywords.begin(),
                 [](const std::string& c, const TimedWord& k) { return c == k.word; })) {
    raw_committed_end_ms_ = keywords[committed - 1].end_ms;
  }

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
  for (const TimedWord& w : words) {
    const std::string& word = w.word;
    const double start = w.start_ms;
    const double end = w.end_ms;
    const double confidence = w.confidence;

    int keyword_index = -1;
    if (w.spell) {
      keyword_index = spell_count++;
      if (skip_indices.contains(keyword_index)) {
        committed_ms_ = std::max(committed_ms_, end);
        firm_committed_ms_ = std::max(firm_committed_ms_, end);
        bool recorded = false;
        for (std::size_t i = 0; i < emitted_.size() && !recorded; ++i) {
          recorded = emitted_[i].first == start && emitted_[i].second == end;
        }
        if (!recorded) emitted_.push({start, end});
        continue;
      }
    }

    const bool rewrites_ordinary_word = final && w.spell && w.mid_ms() > firm_committed_ms_;
    if ((w.mid_ms() <= committed_ms_ && !rewrites_ordinary_word) || end > through_ms) continue;

    TokenKey key{word, bucket(start), bucket(end)};
    auto clock = pending_.find(key);
    const std::int64_t since = clock != pending_.end() ? clock->second : audio_ms_;
    new_pending.emplace(std::move(key), since);

    // A fireball's first half on its own is a spell word the decoder has not
    // finished hearing: deciding it, or any word after it, would put the whole
    // fireball behind the cursor once the second half shows up.
    if (blocked || (!final && (audio_ms_ - since < PARTIAL_STABLE_MS || FIREBALL_PREFIXES.contains(word)))) {
      blocked = true;
      continue;
    }

    double required = 0.0;
    if (w.spell) {
      auto alias = ALIASES.find(w.variant);
      const bool heard_alias = w.variant != word && alias != ALIASES.end() && alias->second == word;
      const bool alias_grounds = final && (heard_alias || explicit_alias_rewrite(keyword_index, word));
      required = required_confidence(word, final, alias_grounds);
      if (!final && confidence < required) {
        blocked = true;
        continue;
      }
    }

    committed_ms_ = std::max(committed_ms_, end);
    if (w.spell || confidence >= MIN_CONFIDENCE) firm_committed_ms_ = std::max(firm_committed_ms_, end);
    if (!w.spell || confidence < required || speech_ms_ < MIN_SPEECH_MS) continue;
    // At the cut, an alias ending may be the decoder's own invention: no lower floor for it there.
    if (cut_ms && end >= *cut_ms - CUT_MARGIN_MS &&
        (confidence < required_confidence(word, final, false) || !_trusted_at_cut(w, keyword_index, keywords.size()))) {
      continue;
    }
    if (overlaps_emitted(emitted_, start, end)) continue;

    emitted_.push({start, end});
    raw_committed_ = std::max(raw_committed_, keyword_index + 1);
    raw_committed_end_ms_ = std::max(raw_committed_end_ms_.value_or(end), end);
    if (!raw_suspended_) {
      const auto n = std::min<std::size_t>(static_cast<std::size_t>(raw_committed_), keywords.size());
      raw_committed_words_.clear();
      for (std::size_t i = 0; i < n; ++i) raw_committed_words_.push_back(keywords[i].word);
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

bool SpellRecognizer::_trusted_at_cut(const TimedWord& w, int keyword_index, std::size_t keyword_count) const {
  const std::vector<std::string>& shown = raw_last_spell_words_;
  const auto index = static_cast<std::size_t>(keyword_index);
  if (index < shown.size() && shown[index] == w.word) return true;
  // The two forms may count fireballs differently; the last word is the one the cut can touch.
  return index + 1 == keyword_count && !shown.empty() && shown.back() == w.word;
}

// Occurrences keep their identity by their order among the spell words. Those
// still in place are committed. Those the decoder rewrote or inserted among
// the committed ones stay consumed when they may be the committed audio heard
// anew; a word that starts after every committed occurrence had been heard is
// a new one, and so is any spell word after the last committed one. New words
// still meet the commit cursor and the emitted intervals in _consume.
std::set<int> SpellRecognizer::_reconcile_committed(const std::vector<TimedWord>& keywords) const {
  const std::vector<std::string>& committed = raw_committed_words_;
  std::set<int> indices;
  if (keywords.size() >= committed.size() &&
      std::equal(committed.begin(), committed.end(), keywords.begin(),
                 [](const std::string& c, const TimedWord& k) { return c == k.word; })) {
    for (std::size_t i = 0; i < committed.size(); ++i) indices.insert(static_cast<int>(i));
    return indices;
  }
  std::vector<std::string> words;
  words.reserve(keywords.size());
  for (const TimedWord& k : keywords) words.push_back(k.word);
  for (const EditBlock& block : edit_script(committed, words)) {
    const bool rewritten = block.tag == EditTag::replace || (block.tag == EditTag::insert && block.a_begin < committed.size());
    if (block.tag != EditTag::equal && !rewritten) continue;
    for (std::size_t j = block.b_begin; j < block.b_end; ++j) {
      if (rewritten && raw_committed_end_ms_ && keywords[j].start_ms >= *raw_committed_end_ms_) continue;
      indices.insert(static_cast<int>(j));
    }
  }
  return indices;
}

}  // namespace voice
