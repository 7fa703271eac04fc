#include "recognition/raw_path.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "recognition/dropout.h"
#include "recognition/recognizer_constants.h"
#include "recognition/sequence_matcher.h"
#include "recognition/vocabulary.h"

namespace voice {
namespace {

// The last word of a hypothesis is the one the decoder is still hearing; there
// every spell word but the three below waits for the longer threshold.
constexpr std::int64_t LAST_WORD_STABLE_MS = 520;
// While the decoder rewrites what was committed it is changing its mind, and a
// word of its hypothesis holds its place this long before it is taken.
constexpr std::int64_t REWRITING_STABLE_MS = 500;
constexpr std::int64_t MIN_SPEECH_MS = 120;
constexpr std::int64_t ALIAS_CONTINUITY_MS = 40;
constexpr std::int64_t MIN_ALIAS_SPAN_MS = 80;
constexpr std::int64_t MAX_ALIAS_AGE_MS = 500;

bool keeps_short_threshold(const std::string& word) { return word == "огонь" || word == "вода" || word == "воздух"; }

SpellResult raw_result(const std::string& word, std::int64_t since, std::int64_t audio_ms) {
  SpellResult result;
  result.kind = ResultKind::raw;
  result.accepted = true;
  result.word = result.text = result.candidate = word;
  result.confidence = 0.0;
  result.confidence_available = false;
  result.latency_ms = static_cast<double>(audio_ms - since);
  result.emitted_audio_ms = audio_ms;
  result.source = "stable_raw_partial";
  result.latency_basis = SpellResult::RAW_LATENCY_BASIS;
  return result;
}

// Where `words` go on past the committed prefix when they hold it in order.
// An unsure occurrence, which the timed path took in its place without this
// path's word, and one the decoder took back bind them only where they hold
// it; of the ways to hold the prefix, the one that holds most of them.
std::optional<std::size_t> end_of_held_prefix(std::span<const Occurrence> committed,
                                              const std::vector<std::string>& words) {
  // reach[j]: the occurrences so far can be held by the first j words.
  std::vector<bool> reach(words.size() + 1, false);
  std::vector<bool> next;
  reach[0] = true;
  for (const Occurrence& o : committed) {
    next.assign(words.size() + 1, false);
    for (std::size_t j = 0; j <= words.size(); ++j) {
      if (!reach[j]) continue;
      if (o.doubt == Doubt::unsure || o.taken_back) next[j] = true;
      if (j < words.size() && words[j] == o.word) next[j + 1] = true;
    }
    std::swap(reach, next);
  }
  for (std::size_t j = words.size() + 1; j-- > 0;) {
    if (reach[j]) return j;
  }
  return std::nullopt;
}

// Where `spell_words` disagree with the committed words, the new ones: those
// the edit script inserts after all committed words, and those past the last
// one it matches that stand at a place (in `positions`, among all words) the
// hypothesis had not reached when the prefix last grew, `horizon_words`: the
// decoder heard those after every committed occurrence.
std::size_t first_new_when_rewritten(const std::vector<std::string>& committed,
                                     const std::vector<std::string>& spell_words,
                                     const std::vector<std::size_t>& positions, std::size_t horizon_words) {
  const std::vector<EditBlock> script = edit_script(committed, spell_words);
  const std::size_t appended = first_appended(script, committed.size(), spell_words.size());
  std::size_t past_matched = 0;
  for (const EditBlock& block : script) {
    if (block.tag == EditTag::equal) past_matched = block.b_end;
  }
  for (std::size_t n = past_matched; n < appended; ++n) {
    if (positions[n] >= horizon_words) return n;
  }
  return appended;
}

}  // namespace

ResultBatch RawPath::consume(const Json& data, const RawCall& call, SpokenRecord& record, const DropoutWatch& dropouts) {
  const Json hypothesis = normalize_hypothesis(data, false);
  auto text = hypothesis.find("partial");
  heard_words_ = split_words(text != hypothesis.end() && text->is_string() ? fold_word(text->get<std::string>()) : "");
  const std::vector<std::string>& words = heard_words_;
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

  // Where the decoder's words disagree with what either path committed, only
  // the words it heard after all of them are new (first_new_when_rewritten).
  // Clocks start afresh when the disagreement begins.
  const std::optional<std::size_t> held = end_of_held_prefix(record.committed(), spell_words);
  const bool agrees = held.has_value();
  if (!agrees && !suspended_) {
    pending_.clear();
    alias_evidence_.clear();
  }
  suspended_ = !agrees;
  if (record.committed().size() != horizon_.committed) horizon_ = {record.committed().size(), words.size()};
  const std::size_t first_new =
      agrees ? *held : first_new_when_rewritten(record.committed_words(), spell_words, keyword_positions, horizon_.words);
  if (const auto over = dropouts.fragments_over(call.audio_ms); over && *over > fragments_counted_ms_) {
    fragments_counted_ms_ = *over;
    fragment_words_ = std::max(fragment_words_, words.size());
  }
  std::erase_if(alias_evidence_, [&](const auto& entry) {
    const auto& [index, evidence] = entry;
    return static_cast<std::size_t>(index) >= spell_words.size() || evidence.word != spell_words[index];
  });

  const std::int64_t previous_read_ms = last_read_ms_;
  last_read_ms_ = call.audio_ms;
  std::map<OccurrenceKey, Sighting> new_pending;
  ResultBatch results;
  bool blocked = false;
  for (std::size_t n = first_new; n < spell_words.size(); ++n) {
    const int index = static_cast<int>(n);
    const std::string& word = spell_words[n];
    const std::size_t position = keyword_positions[n];

    const std::string variant = variant_at(position);
    auto alias = ALIASES.find(variant);
    if (variant != word && alias != ALIASES.end() && alias->second == word) {
      auto previous = alias_evidence_.find(index);
      const bool unbroken = previous != alias_evidence_.end() && previous->second.word == word &&
                            call.audio_ms - previous->second.last_ms <= ALIAS_CONTINUITY_MS;
      const std::int64_t first = unbroken ? previous->second.first_ms : call.audio_ms;
      alias_evidence_[index] = AliasEvidence{word, first, call.audio_ms};
    }

    OccurrenceKey key{index, word};
    auto clock = pending_.find(key);
    const Sighting sighting = clock != pending_.end() ? clock->second : Sighting{call.audio_ms, previous_read_ms};
    const std::int64_t since = sighting.since;
    new_pending.emplace(std::move(key), sighting);

    const bool last = position + 1 == words.size();
    const std::int64_t threshold = std::max(!keeps_short_threshold(word) && last ? LAST_WORD_STABLE_MS : RAW_STABLE_MS,
                                            agrees ? 0 : REWRITING_STABLE_MS);
    if (blocked || call.audio_ms - since < threshold || call.speech_ms < MIN_SPEECH_MS) {
      blocked = true;
      continue;
    }
    if (position < fragment_words_ || dropouts.near_tear(sighting.seen_from, since)) {
      // Perhaps a fragment the zeros made: taken in its place, so the words
      // after it go on, but reported only if the timed path finds it sure.
      record.commit_untimed(word, static_cast<double>(call.audio_ms), Doubt::fragment);
      continue;
    }
    record.commit_untimed(word, static_cast<double>(call.audio_ms));
    results.push_back(raw_result(word, since, call.audio_ms));
  }

  pending_ = std::move(new_pending);
  return results;
}

bool RawPath::alias_evidence(int index, const std::string& word, std::int64_t audio_ms) const {
  if (suspended_) return false;
  auto it = alias_evidence_.find(index);
  if (it == alias_evidence_.end() || it->second.word != word) return false;
  const std::int64_t age = audio_ms - it->second.last_ms;
  return it->second.last_ms - it->second.first_ms >= MIN_ALIAS_SPAN_MS && age >= 0 && age <= MAX_ALIAS_AGE_MS;
}

void RawPath::clear(std::int64_t start_ms) {
  heard_words_.clear();
  pending_.clear();
  alias_evidence_.clear();
  suspended_ = false;
  last_read_ms_ = start_ms;
  fragment_words_ = 0;
  horizon_ = {};
}

void RawPath::reset() {
  clear(0);
  fragments_counted_ms_ = -1;
}

}  // namespace voice
