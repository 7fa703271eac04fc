/*
 * Keeps the spoken word occurrences already dealt with, so that a word heard again at the same
 * place in the audio can be recognised. Words of the running utterance are committed in order,
 * with or without an interval, and may be placed, moved or decided later by index. Overlap tests
 * against a candidate's interval then tell whether it is covered. When an utterance begins, placed
 * occurrences move to a bounded list of earlier ones, and spell words after its start come back as
 * committed.
 */
#include "recognition/spoken_record.h"

#include <algorithm>

namespace voice {
namespace {

// Two placements of one spoken word share most of their audio however the
// decoder re-times it; neighbours share at most their edges.
constexpr double SAME_AUDIO_SHARE = 0.3;

// Whether more than `share` of the shorter of the two intervals overlap.
bool shares_over(const Occurrence& o, double share, double from_ms, double to_ms) {
  // The comparison is strict: a 200 ms and a 400 ms interval at share 0.3 need more than 60 ms in
  // common, and an empty interval never matches.
  return o.placed() && o.shared_ms(from_ms, to_ms) > share * std::min(to_ms - from_ms, *o.end_ms - *o.start_ms);
}

Occurrence placed_at(const TimedWord& w, bool reported) {
  return {w.word, w.spell, reported, Doubt::none, w.start_ms, w.end_ms, w.end_ms};
}

}  // namespace

double Occurrence::shared_ms(double from_ms, double to_ms) const {
  if (!placed()) return 0.0;
  return std::max(0.0, std::min(to_ms, *end_ms) - std::max(from_ms, *start_ms));
}

bool Occurrence::overlaps(double from_ms, double to_ms) const {
  return shares_over(*this, SAME_AUDIO_SHARE, from_ms, to_ms);
}

bool Occurrence::shares_most(double from_ms, double to_ms) const { return shares_over(*this, 0.5, from_ms, to_ms); }

// An unplaced occurrence also shares 0 ms, so without the placement check it would count as apart
// from everything.
bool Occurrence::lies_apart_from(double from_ms, double to_ms) const {
  return placed_surely() && shared_ms(from_ms, to_ms) <= 0.0;
}

// Example: an occurrence at 1000–1400 shares 150 ms with keyword `j` at 1250–1650, enough to
// overlap but not most of it. Another keyword at 900–1250 shares 250 ms, so the occurrence belongs
// to that one and does not cover `j`.
bool Occurrence::lies_on_another(std::span<const TimedWord> keywords, std::size_t j) const {
  const TimedWord& k = keywords[j];
  if (!placed_surely() || shares_most(k.start_ms, k.end_ms)) return false;
  const double here = shared_ms(k.start_ms, k.end_ms);
  for (std::size_t m = 0; m < keywords.size(); ++m) {
    if (m != j && shared_ms(keywords[m].start_ms, keywords[m].end_ms) > here) return true;
  }
  return false;
}

// Without an interval only `heard_by_ms` bounds the word: it must have begun before that moment.
bool Occurrence::may_lie_on(double from_ms, double to_ms) const {
  return placed() ? overlaps(from_ms, to_ms) : from_ms < heard_by_ms;
}

// Positions match `committed_`, so an index into this list serves `place()` until the next
// utterance or `clear()`.
std::vector<std::string> SpokenRecord::committed_words() const {
  std::vector<std::string> words;
  words.reserve(committed_.size());
  for (const Occurrence& o : committed_) words.push_back(o.word);
  return words;
}

std::optional<double> SpokenRecord::committed_heard_by() const {
  std::optional<double> latest;
  for (const Occurrence& o : committed_) latest = std::max(latest.value_or(o.heard_by_ms), o.heard_by_ms);
  return latest;
}

void SpokenRecord::commit_untimed(const std::string& word, double at_ms, Doubt doubt) {
  const bool reported = doubt == Doubt::none;
  committed_.push_back({word, true, reported, doubt, std::nullopt, std::nullopt, at_ms});
  reported_any_ = reported_any_ || reported;
}

// Only the last word carries the report; those before it are recorded as unreported.
void SpokenRecord::commit_timed(std::span<const TimedWord> heard, bool reported) {
  for (std::size_t j = 0; j < heard.size(); ++j) {
    committed_.push_back(placed_at(heard[j], reported && j + 1 == heard.size()));
  }
  reported_any_ = reported_any_ || reported;
}

void SpokenRecord::commit_unsure(std::span<const TimedWord> heard) {
  commit_timed(heard, false);
  if (heard.empty()) return;
  // The interval is dropped, but `heard_by_ms` keeps the word's end, which `may_lie_on()` still
  // needs.
  Occurrence& unsure = committed_.back();
  unsure.doubt = Doubt::unsure;
  unsure.start_ms.reset();
  unsure.end_ms.reset();
}

void SpokenRecord::place(std::size_t index, const TimedWord& w, bool decided, bool reported) {
  if (index >= committed_.size()) return;
  Occurrence& o = committed_[index];
  // A token sharing less may be a neighbour of its name: its place is the surer identity.
  if (o.placed_surely() && !o.shares_most(w.start_ms, w.end_ms)) return;
  o.start_ms = w.start_ms;
  o.end_ms = w.end_ms;
  o.heard_by_ms = w.end_ms;
  o.place_guessed = false;
  // An undecided placement leaves doubt and report alone; a report once made is never withdrawn
  // here.
  if (decided) {
    o.doubt = Doubt::none;
    o.reported = o.reported || reported;
    reported_any_ = reported_any_ || reported;
  }
}

void SpokenRecord::place_guess(std::size_t index, const TimedWord& w) {
  if (index >= committed_.size()) return;
  Occurrence& o = committed_[index];
  // Read before `place()`, which clears `place_guessed`; a sure place thus never turns into a
  // guess.
  const bool was_placed_surely = o.placed_surely();
  place(index, w);
  o.place_guessed = !was_placed_surely;
}

void SpokenRecord::note_taken_back(std::span<const TimedWord> words) {
  for (Occurrence& o : committed_) {
    if (!o.placed() || o.doubt != Doubt::none) continue;
    auto heard_again = [&](const TimedWord& w) { return w.spell && w.word == o.word && o.overlaps(w.start_ms, w.end_ms); };
    auto heard_as_ordinary = [&](const TimedWord& w) { return !w.spell && o.shares_most(w.start_ms, w.end_ms); };
    // Hearing the spell word again outweighs an ordinary word on the same audio; with neither, the
    // flag stays as it was.
    if (std::any_of(words.begin(), words.end(), heard_again)) {
      o.taken_back = false;
    } else if (std::any_of(words.begin(), words.end(), heard_as_ordinary)) {
      o.taken_back = true;
    }
  }
}

void SpokenRecord::decide(const TimedWord& w, bool reported) {
  reported_any_ = reported_any_ || reported;
  if (earlier_.any_of([&](const Occurrence& o) { return o.start_ms == w.start_ms && o.end_ms == w.end_ms; })) return;
  earlier_.push(placed_at(w, reported));
}

bool SpokenRecord::covers(double start_ms, double end_ms) const {
  return any_occurrence([&](const Occurrence& o) { return o.overlaps(start_ms, end_ms); });
}

bool SpokenRecord::covers(std::span<const TimedWord> keywords, std::size_t j) const {
  return any_occurrence([&](const Occurrence& o) {
    return o.overlaps(keywords[j].start_ms, keywords[j].end_ms) && !o.lies_on_another(keywords, j);
  });
}

// Committed occurrences without a place are dropped here. With `start_ms` 5000, a spell word whose
// `mid_ms()` is 5100 returns to `committed_`, while one at exactly 5000 stays earlier.
void SpokenRecord::begin_utterance(double start_ms) {
  for (Occurrence& o : committed_) {
    if (o.placed()) earlier_.push(std::move(o));
  }
  committed_.clear();
  BoundedFifo<Occurrence> kept(earlier_.capacity());
  for (std::size_t i = 0; i < earlier_.size(); ++i) {
    Occurrence& o = earlier_[i];
    if (o.spell && o.mid_ms() > start_ms) {
      committed_.push_back(std::move(o));
    } else {
      kept.push(std::move(o));
    }
  }
  earlier_ = std::move(kept);
  // Dereferencing `start_ms` relies on `earlier_` receiving placed occurrences only.
  std::stable_sort(committed_.begin(), committed_.end(),
                   [](const Occurrence& a, const Occurrence& b) { return *a.start_ms < *b.start_ms; });
}

// `reported_any_` is reset here but not in `begin_utterance()`, so it spans utterances.
void SpokenRecord::clear() {
  committed_.clear();
  earlier_.clear();
  reported_any_ = false;
}

}  // namespace voice
