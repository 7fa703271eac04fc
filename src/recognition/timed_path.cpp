#include "recognition/timed_path.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <utility>

#include "common/decimal.h"
#include "recognition/dropout.h"
#include "recognition/raw_path.h"
#include "recognition/recognizer_constants.h"
#include "recognition/sequence_matcher.h"
#include "recognition/vocabulary.h"

namespace voice {
namespace {

constexpr double ALIAS_CONFIDENCE = 0.5;
constexpr std::int64_t MIN_SPEECH_MS = 120;
// A word that the raw path left as a possible fragment is worth a report only
// while it is fresh: the timed path settles it later without one.
constexpr double FRAGMENT_FRESH_MS = 1000.0;
// A spell word below its partial floor holds the words after it back, so that
// they keep their order if its confidence rises, but not for longer than this
// after its end, when the raw path has had its turn: then they go on, and it
// waits for a surer hypothesis.
constexpr double UNSURE_HOLD_MS = 600.0;

// 60 ms buckets, halves to the even neighbour, so small timing jitter keeps a key.
std::int64_t bucket(double ms) { return static_cast<std::int64_t>(std::nearbyint(ms / 60.0)); }

double required_confidence(const std::string& word, bool final, bool alias_grounds) {
  if (word == "молния") return final ? 0.5 : 0.7;
  if (!final) return word == "ураган" ? 0.8 : MIN_CONFIDENCE;
  return alias_grounds ? ALIAS_CONFIDENCE : MIN_CONFIDENCE;
}

bool heard_as_alias(const TimedWord& w) {
  auto alias = ALIASES.find(w.variant);
  return w.variant != w.word && alias != ALIASES.end() && alias->second == w.word;
}

SpellResult timed_result(const TimedWord& w, bool final, const TimedCall& call) {
  const double delay = std::max(0.0, static_cast<double>(call.audio_ms) - w.end_ms);
  const double now = (*call.clock)();
  const double queue_delay = call.last_capture ? std::max(0.0, (now - *call.last_capture) * 1000.0) : 0.0;
  SpellResult result;
  result.kind = ResultKind::timed;
  result.accepted = true;
  result.word = result.text = result.candidate = w.word;
  result.confidence = result.full_confidence = round_half_even(w.confidence, 4);
  result.latency_ms = round_half_even(delay + queue_delay, 2);
  result.audio_latency_ms = round_half_even(delay, 2);
  result.word_start_ms = round_half_even(w.start_ms, 2);
  result.word_end_ms = round_half_even(w.end_ms, 2);
  result.emitted_audio_ms = call.audio_ms;
  result.source = final ? "final" : "partial";
  return result;
}

// The names under which the committed occurrences and the keywords are
// matched by order. A placed occurrence is its own audio: it matches only the
// keyword of its word that shares most audio with it, however the decoder
// re-times it, never one heard elsewhere. One whose place is only a guess
// matches by order, like one taken without a place, and a keyword heard
// after all of those of its word were is none of them.
constexpr char NEW_MARK = '+';

struct MatchNames {
  std::vector<std::string> committed;
  std::vector<std::string> keywords;
};

MatchNames names_by_place(std::span<const Occurrence> committed, const std::vector<TimedWord>& keywords) {
  std::vector<std::string> committed_names;
  std::vector<std::string> keyword_names;
  for (const TimedWord& k : keywords) keyword_names.push_back(k.word);
  for (std::size_t i = 0; i < committed.size(); ++i) {
    const Occurrence& o = committed[i];
    if (!o.placed_surely()) {
      committed_names.push_back(o.word);
      continue;
    }
    committed_names.push_back(o.word + '#' + std::to_string(i));
    std::optional<std::size_t> best;
    double best_shared = 0.0;
    for (std::size_t j = 0; j < keywords.size(); ++j) {
      const TimedWord& k = keywords[j];
      const double shared = o.shared_ms(k.start_ms, k.end_ms);
      if (k.word == o.word && keyword_names[j] == k.word && shared > best_shared) {
        best = j;
        best_shared = shared;
      }
    }
    if (best) keyword_names[*best] = committed_names.back();
  }
  // A keyword that no placed occurrence claims and that began after every
  // unplaced one of its word had been heard is none of them: it is new.
  for (std::size_t j = 0; j < keywords.size(); ++j) {
    const TimedWord& k = keywords[j];
    if (keyword_names[j] != k.word) continue;
    const bool may_be_committed = std::any_of(committed.begin(), committed.end(), [&](const Occurrence& o) {
      return o.word == k.word && !o.placed_surely() && k.start_ms < o.heard_by_ms;
    });
    if (!may_be_committed) keyword_names[j] += NEW_MARK;
  }
  return {std::move(committed_names), std::move(keyword_names)};
}

// The committed occurrences a keyword in `block` of the edit script may be
// heard in place of: those the block replaces, or, where it only inserts, the
// two it lies between.
std::span<const Occurrence> heard_in_place_of(std::span<const Occurrence> committed, const EditBlock& block) {
  if (block.a_begin < block.a_end) return committed.subspan(block.a_begin, block.a_end - block.a_begin);
  const std::size_t from = block.a_begin > 0 ? block.a_begin - 1 : 0;
  return committed.subspan(from, std::min(block.a_begin + 1, committed.size()) - from);
}

// Whether keyword `j` is none of `occurrences`: each of another word lies
// apart from it or on another keyword.
bool apart_from_all(std::span<const Occurrence> occurrences, std::span<const TimedWord> keywords, std::size_t j) {
  const TimedWord& k = keywords[j];
  return !occurrences.empty() && std::all_of(occurrences.begin(), occurrences.end(), [&](const Occurrence& o) {
    return o.word != k.word && (o.lies_apart_from(k.start_ms, k.end_ms) || o.lies_on_another(keywords, j));
  });
}

// Whether the untimed reading of the same decoder state, `untimed`, hears
// other words where the timed one holds words[position]. The two readings of
// one state differ where the decoder has not made up its mind; a fireball
// half there is the fireball heard in part.
bool heard_otherwise(const std::vector<TimedWord>& words, std::size_t position,
                     const std::vector<std::string>& untimed) {
  if (untimed.empty()) return false;
  std::vector<std::string> timed;
  timed.reserve(words.size());
  for (const TimedWord& w : words) timed.push_back(w.word);
  const auto fireball_half = [](const std::string& word) {
    return FIREBALL_PREFIXES.contains(word) || FIREBALL_SUFFIXES.contains(word);
  };
  for (const EditBlock& block : edit_script(timed, untimed)) {
    if (position < block.a_begin || position >= block.a_end) continue;
    if (block.tag != EditTag::replace) return false;
    const auto heard = std::span(untimed).subspan(block.b_begin, block.b_end - block.b_begin);
    return words[position].word != FIREBALL || std::none_of(heard.begin(), heard.end(), fireball_half);
  }
  return false;
}

}  // namespace

ResultBatch TimedPath::consume(const Json& data, bool final, const TimedCall& call, SpokenRecord& record,
                               const RawPath& raw, const DropoutWatch& dropouts, const FinalLimits& limits) {
  const Json hypothesis = normalize_hypothesis(data, final);
  const auto found = hypothesis.find(final ? "result" : "partial_result");
  const std::vector<TimedWord> words =
      timed_words(found != hypothesis.end() ? *found : Json(), static_cast<double>(call.decoder_origin_ms));
  std::vector<TimedWord> keywords;
  for (const TimedWord& w : words) {
    if (w.spell) keywords.push_back(w);
  }
  if (!final) record.note_taken_back(words);
  const std::vector<KeywordPlace> places = reconcile_committed(record, keywords, final);
  // The first keyword after the prefix that the prefix does not hold yet.
  std::size_t next_after = static_cast<std::size_t>(
      std::find_if(places.begin(), places.end(), [](const KeywordPlace& p) { return p.role == KeywordRole::after; }) -
      places.begin());
  auto heard_through = [&](std::size_t keyword_index) {
    const auto heard = std::span(keywords).subspan(next_after, keyword_index + 1 - next_after);
    next_after = keyword_index + 1;
    return heard;
  };

  ResultBatch results;
  std::map<TokenKey, std::int64_t> new_pending;
  bool blocked = false;
  std::size_t spell_count = 0;
  for (std::size_t position = 0; position < words.size(); ++position) {
    const TimedWord& w = words[position];
    const std::size_t keyword_index = w.spell ? spell_count++ : 0;
    const KeywordRole role = w.spell ? places[keyword_index].role : KeywordRole::after;
    // A committed occurrence that the raw path left to this path is judged here like a new one.
    std::optional<std::size_t> left_to_judge;
    if (role == KeywordRole::committed) {
      // Already dealt with: the hypothesis only tells where it is.
      const std::size_t index = places[keyword_index].index;
      if (record.committed()[index].doubt == Doubt::none) {
        if (!final && w.confidence < required_confidence(w.word, false, false)) {
          record.place_guess(index, w);
        } else {
          record.place(index, w);
        }
        continue;
      }
      left_to_judge = index;
    } else if (role == KeywordRole::rewritten) {
      // Its audio is dealt with, but it is no committed word: only a final
      // decides what the rewrite heard there.
      if (final) {
        TimedWord rewritten = w;
        rewritten.spell = false;
        record.decide(rewritten);
      }
      continue;
    }
    const bool covered = w.spell ? record.covers(keywords, keyword_index) : record.covers(w.start_ms, w.end_ms);
    if (covered || w.end_ms > limits.through_ms) continue;

    TokenKey key{w.word, bucket(w.start_ms), bucket(w.end_ms)};
    auto clock = pending_.find(key);
    const std::int64_t since = clock != pending_.end() ? clock->second : call.audio_ms;
    new_pending.emplace(std::move(key), since);
    if (blocked || (!final && call.audio_ms - since < PARTIAL_STABLE_MS)) {
      blocked = true;
      continue;
    }
    if (!w.spell) {
      // A partial hypothesis's ordinary word is still a guess; a final decides it.
      if (final) record.decide(w);
      continue;
    }

    const bool forced = w.end_ms > limits.plain_floor_after_ms;
    // A final's word among the committed ones is its second thought there: no lower floor.
    const bool among_committed = role == KeywordRole::among;
    const bool alias_grounds =
        final && !forced && !among_committed &&
        (heard_as_alias(w) || raw.alias_evidence(static_cast<int>(keyword_index), w.word, call.audio_ms));
    const double required = required_confidence(w.word, final, alias_grounds);
    // A partial's word that the untimed reading hears otherwise is as unsure
    // as one below its floor.
    if (!final && (w.confidence < required || heard_otherwise(words, position, raw.heard_words()))) {
      if (static_cast<double>(call.audio_ms) - w.end_ms < UNSURE_HOLD_MS) {
        blocked = true;
      } else if (role == KeywordRole::after) {
        record.commit_unsure(heard_through(keyword_index));
      }
      continue;
    }
    // Too little speech in the segment for a word: decided, and not reported.
    // A possible fragment that this hypothesis places apart from every tear
    // was heard whole, and is judged like any word, however late.
    const bool stale = left_to_judge && record.committed()[*left_to_judge].doubt == Doubt::fragment &&
                       static_cast<double>(call.audio_ms) - w.end_ms > FRAGMENT_FRESH_MS &&
                       dropouts.may_be_fragment(w.start_ms, w.end_ms);
    if (w.confidence < required || call.speech_ms < MIN_SPEECH_MS || stale) {
      if (left_to_judge) {
        record.place(*left_to_judge, w, true, false);
      } else {
        record.decide(w);
      }
      continue;
    }
    if (left_to_judge) {
      record.place(*left_to_judge, w, true, true);
    } else if (among_committed) {
      record.decide(w, true);  // new among the committed ones: their places stay theirs
    } else {
      record.commit_timed(heard_through(keyword_index), true);
    }
    results.push_back(timed_result(w, final, call));
  }

  if (final) {
    pending_.clear();
  } else {
    pending_ = std::move(new_pending);
  }
  return results;
}

// Occurrences keep their identity by their order among the spell words, a
// placed one only with a keyword on its audio (names_by_place). Those still in
// place are committed. Those the decoder rewrote or inserted among
// the committed ones stay consumed when they may be the committed audio heard
// anew; a word that starts after every committed occurrence had been heard is
// a new one, and so is any spell word after the last committed one, and one
// that can be none of the occurrences it replaces. New words
// after every committed or rewritten one extend the prefix. New words still
// meet the record's placed occurrences in consume().
std::vector<KeywordPlace> TimedPath::reconcile_committed(const SpokenRecord& record,
                                                         const std::vector<TimedWord>& keywords, bool final) {
  const MatchNames names = names_by_place(record.committed(), keywords);
  const std::vector<std::string>& committed_names = names.committed;
  const std::vector<std::string>& words = names.keywords;
  std::vector<KeywordPlace> places(keywords.size());
  const std::optional<double> heard_by = record.committed_heard_by();
  const std::vector<EditBlock> script = edit_script(committed_names, words);
  const std::size_t first_after = first_appended(script, committed_names.size(), words.size());
  std::vector<bool> matched(committed_names.size(), false);
  for (const EditBlock& block : script) {
    if (block.tag == EditTag::equal) std::fill(matched.begin() + block.a_begin, matched.begin() + block.a_end, true);
  }
  // An occurrence taken without a place cannot be a word the decoder began to
  // hear only after it was taken: that one is a later unplaced occurrence of
  // its name that no other word holds and that it can be, or a new one.
  auto occurrence_of = [&](std::size_t index, const TimedWord& k) -> std::optional<std::size_t> {
    if (record.committed()[index].placed()) return index;
    for (std::size_t m = index; m < committed_names.size() && (m == index || !matched[m]); ++m) {
      const Occurrence& o = record.committed()[m];
      if (o.word == k.word && !o.placed() && k.start_ms < o.heard_by_ms) return m;
    }
    return std::nullopt;
  };
  for (const EditBlock& block : script) {
    const auto rewritten_ones = std::span(record.committed()).subspan(block.a_begin, block.a_end - block.a_begin);
    for (std::size_t j = block.b_begin; j < block.b_end; ++j) {
      if (block.tag == EditTag::equal) {
        const auto index = occurrence_of(block.a_begin + (j - block.b_begin), keywords[j]);
        places[j] = index ? KeywordPlace{KeywordRole::committed, *index} : KeywordPlace{KeywordRole::among};
      } else if (j >= first_after) {
        places[j].role = KeywordRole::after;
      } else {
        const TimedWord& k = keywords[j];
        // A final's times are its own: a keyword that none of the rewritten
        // occurrences may lie on is new. A partial's may still move: there only
        // one whose audio the sure places of those it may be heard in place of
        // (those it replaces, or the two it was inserted between) do not share,
        // and none of them its own word, which may be that word re-timed. An
        // occurrence that the hypothesis hears on another keyword, and whose
        // edge only this one touches, is not this one, in either.
        const bool none_rewritten =
            final ? std::none_of(rewritten_ones.begin(), rewritten_ones.end(),
                                 [&](const Occurrence& o) {
                                   return o.may_lie_on(k.start_ms, k.end_ms) && !o.lies_on_another(keywords, j);
                                 })
                  : apart_from_all(heard_in_place_of(record.committed(), block), keywords, j);
        const bool new_there = (heard_by && k.start_ms >= *heard_by) || none_rewritten;
        places[j].role = new_there ? KeywordRole::among : KeywordRole::rewritten;
      }
    }
  }
  for (auto place = places.rbegin(); place != places.rend(); ++place) {
    if (place->role != KeywordRole::among && place->role != KeywordRole::after) break;
    place->role = KeywordRole::after;
  }
  return places;
}

}  // namespace voice
