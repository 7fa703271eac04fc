// The one record of the spoken occurrences that a segment has dealt with: the
// spell words reported by either path, and the tokens that a final hypothesis
// decided without a report, each with the audio interval where a timed
// hypothesis placed it. Every path consults it, so that one spoken occurrence
// leads to one report however the decoder rewrites, re-times or re-hears it.
//
// The occurrences committed in the decoder's current utterance, in the order
// of their occurrence index (their place among the utterance's spell words),
// form its committed prefix: the raw path, which has no times, knows an
// occurrence by that place alone. A new utterance (after an endpoint, or on a
// new decoder) starts with the recorded spell words that it will hear again,
// those whose audio lies after its start.
//
// Only what a path decided is recorded: a partial hypothesis's ordinary words
// are still the decoder's guess, and the final result may put a spell word on
// their audio.
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "recognition/bounded_fifo.h"
#include "recognition/timed_words.h"

namespace voice {

// Why an occurrence was taken in its place without being decided.
enum class Doubt {
  none,
  // The raw path saw it near a dropout: perhaps a fragment of the torn word,
  // worth a report only while it is fresh.
  fragment,
  // The timed path heard it below its partial floor for long: the final
  // hypothesis judges it, however late.
  unsure,
};

struct Occurrence {
  std::string word;  // canonical spell word, or the heard word of an ordinary token
  bool spell = true;
  bool reported = false;
  // Taken in its place without a report, so that the words after it go on,
  // and left for the timed path to report or decide on its confidence.
  Doubt doubt = Doubt::none;
  std::optional<double> start_ms;  // where a timed hypothesis placed it on the audio axis
  std::optional<double> end_ms;
  // Its audio had all been heard by then: its end once placed, else the audio
  // time at which the raw path took it.
  double heard_by_ms = 0.0;
  // Placed only by a keyword the decoder doubted: a surer one of its name may move it.
  bool place_guessed = false;
  // The latest timed partial hears its place as other words, none of its name:
  // the decoder took it back, and will show it again only if it changes its mind.
  bool taken_back = false;

  bool placed() const { return start_ms && end_ms; }
  // Placed by a keyword the decoder did not doubt.
  bool placed_surely() const { return placed() && !place_guessed; }
  double mid_ms() const { return (*start_ms + *end_ms) / 2.0; }
  // How much audio of [start_ms, end_ms] it was placed on; none while unplaced.
  double shared_ms(double start_ms, double end_ms) const;
  // Whether it was placed on [start_ms, end_ms]: more than 0.3 of the shorter
  // of the two overlap. A token of zero length overlaps nothing.
  bool overlaps(double start_ms, double end_ms) const;
  // Whether more than half of the shorter of the two overlap: enough to be
  // taken for the same word re-timed.
  bool shares_most(double start_ms, double end_ms) const;
  // Whether a word heard on [start_ms, end_ms] may be its audio heard anew: it
  // overlaps its place, or, without one, began before all of it had been heard.
  bool may_lie_on(double start_ms, double end_ms) const;
  // Whether it has a sure place that shares no audio with [start_ms, end_ms].
  bool lies_apart_from(double start_ms, double end_ms) const;
  // Whether a hypothesis hears it on another of its `keywords` than number
  // `j`: surely placed, it shares more audio with that one, and with keyword j
  // no more than half of the shorter of the two, an edge. One spoken word lies
  // on one word of a hypothesis; a keyword that shares most of it may be that
  // word heard again.
  bool lies_on_another(std::span<const TimedWord> keywords, std::size_t j) const;
};

class SpokenRecord {
 public:
  // The committed prefix of the current utterance.
  const std::vector<Occurrence>& committed() const { return committed_; }
  std::vector<std::string> committed_words() const;
  // The audio time by which every committed occurrence had been heard; none
  // while the prefix is empty.
  std::optional<double> committed_heard_by() const;

  // The raw path took the next occurrence of the utterance at `at_ms`, and
  // reported it unless it left it to the timed path as a possible fragment.
  void commit_untimed(const std::string& word, double at_ms, Doubt doubt = Doubt::none);
  // Appends `heard` (spell words of a timed hypothesis that come after the
  // committed prefix, in order) to the prefix: the last one was just decided,
  // reported or not; the ones before it were dealt with already.
  void commit_timed(std::span<const TimedWord> heard, bool reported);
  // As commit_timed, without a report: the last one stays unsure, unplaced,
  // for a later hypothesis to judge.
  void commit_unsure(std::span<const TimedWord> heard);
  // Prefix entry `index` is keyword `w` of a timed hypothesis: it now has a
  // place, or, placed already, moves there if that shares most of its audio;
  // with `decided`, an entry left to the timed path is settled too, reported
  // or not.
  void place(std::size_t index, const TimedWord& w, bool decided = false, bool reported = false);
  // As place, for a keyword below its partial floor: it places an entry that
  // has no place yet, or only a guessed one, as a guess.
  void place_guess(std::size_t index, const TimedWord& w);
  // A timed partial hypothesis: committed occurrences whose place it hears as
  // ordinary words that share most of it, and no spell word of their name,
  // are taken back; those it hears again are not.
  void note_taken_back(std::span<const TimedWord> words);
  // A token that a final hypothesis decided outside the committed prefix,
  // with or without a report.
  void decide(const TimedWord& w, bool reported = false);

  // Whether the audio of [start_ms, end_ms] was dealt with: it overlaps a
  // placed occurrence by more than 0.3 of the shorter of the two. A token of
  // zero length overlaps nothing; an occurrence in doubt is not placed.
  bool covers(double start_ms, double end_ms) const;
  // As covers, for keyword `j` of a hypothesis: an occurrence that it hears on
  // another of its keywords does not cover this one.
  bool covers(std::span<const TimedWord> keywords, std::size_t j) const;
  // Whether a spell word was reported since the record was cleared.
  bool reported_any() const { return reported_any_; }

  // The decoder's next utterance starts at `start_ms`.
  void begin_utterance(double start_ms);
  // A new segment.
  void clear();

 private:
  // Whether an occurrence of the current prefix or an earlier one meets `predicate`.
  template <typename Predicate>
  bool any_occurrence(Predicate&& predicate) const {
    return std::any_of(committed_.begin(), committed_.end(), predicate) || earlier_.any_of(predicate);
  }

  std::vector<Occurrence> committed_;
  // Placed occurrences outside the current prefix, oldest first.
  BoundedFifo<Occurrence> earlier_{64};
  bool reported_any_ = false;
};

}  // namespace voice
