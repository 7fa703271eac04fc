#include "tools/speech_fuzzer/judge.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "recognition/recognizer_constants.h"

namespace voice::fuzz {
namespace {

// A raw report comes after the decoder has heard its word; it may answer a
// spoken word this long after its end (a late one is judged late, not unsaid).
constexpr double RAW_REACH_MS = 4000.0;
// A raw report with no spoken word of its own left counts as a second report
// of an earlier one within this reach, or as a change of another word nearby.
constexpr double DOUBLED_REACH_MS = 6000.0;
constexpr double CHANGED_REACH_MS = 2000.0;

std::string whole(double ms) { return std::to_string(static_cast<long long>(std::lround(ms))); }

std::string describe(const SpokenSpell& w) {
  return "\"" + w.word + "\" spoken " + whole(w.start_ms) + "-" + whole(w.end_ms) + " ms (" + to_text(w.state) + ")";
}

std::string describe(const Report& r) {
  std::string text = "\"" + r.word + "\" reported at " + whole(r.at_ms) + " ms (" + r.source;
  if (r.timed()) text += ", word " + whole(*r.start_ms) + "-" + whole(*r.end_ms) + " ms";
  return text + ")";
}

double overlap(double a_start, double a_end, double b_start, double b_end) {
  return std::min(a_end, b_end) - std::max(a_start, b_start);
}

// More than half of the shorter of the two.
bool mostly_shared(double a_start, double a_end, double b_start, double b_end) {
  return overlap(a_start, a_end, b_start, b_end) > 0.5 * std::min(a_end - a_start, b_end - b_start);
}

// Of the spoken words that `wanted` takes, the one sharing the most audio with
// [start_ms, end_ms] (the first of equals); none when none shares any.
template <typename Wanted>
std::optional<std::size_t> most_overlapped(const std::vector<SpokenSpell>& spoken, double start_ms, double end_ms,
                                           Wanted&& wanted) {
  std::optional<std::size_t> best;
  double most = 0.0;
  for (std::size_t i = 0; i < spoken.size(); ++i) {
    const double shared = overlap(start_ms, end_ms, spoken[i].start_ms, spoken[i].end_ms);
    if (shared > most && wanted(spoken[i])) {
      best = i;
      most = shared;
    }
  }
  return best;
}

class Judge {
 public:
  Judge(const std::vector<SpokenSpell>& spoken, const std::vector<TimedWord>& heard, double max_delay_ms)
      : spoken_(spoken), taken_at_(spoken.size()), max_delay_ms_(max_delay_ms) {
    for (const TimedWord& w : heard) {
      if (w.confidence >= MIN_CONFIDENCE) heard_.push_back(w);
    }
  }

  // Whether the timed report's word times lie on a spoken spell word; one that
  // lies on none is judged as a raw one is, by its word and when it came.
  bool place_by_times(const Report& r) {
    const auto best = most_overlapped(spoken_, *r.start_ms, *r.end_ms, [&](const SpokenSpell& w) {
      return mostly_shared(*r.start_ms, *r.end_ms, w.start_ms, w.end_ms);
    });
    if (!best) return false;
    if (spoken_[*best].word != r.word) {
      fault(FaultKind::changed, r, "over " + describe(spoken_[*best]));
    } else if (taken_at_[*best]) {
      fault(FaultKind::doubled, r, "already reported: " + describe(spoken_[*best]));
    } else {
      taken_at_[*best] = r.at_ms;
    }
    return true;
  }

  // Reports without a place follow the order of speech, so those of one word
  // take the spoken occurrences of it that no timed report took in that order
  // too: of all such readings, the one with fewest faults, then the fewest
  // reports of a word before its end or of one the decoder's finals never held,
  // then the least delay.
  void in_order(const std::vector<Report>& reports) {
    std::map<std::string, std::vector<std::size_t>> by_word;
    for (std::size_t j = 0; j < reports.size(); ++j) by_word[reports[j].word].push_back(j);
    std::vector<std::optional<std::size_t>> owner(reports.size());
    for (const auto& [word, indices] : by_word) {
      std::vector<std::size_t> free;
      for (std::size_t i = 0; i < spoken_.size(); ++i) {
        if (spoken_[i].word == word && !taken_at_[i]) free.push_back(i);
      }
      const auto owners = match_in_order(free, reports, indices);
      for (std::size_t k = 0; k < indices.size(); ++k) owner[indices[k]] = owners[k];
    }
    for (std::size_t j = 0; j < reports.size(); ++j) {
      if (owner[j]) {
        taken_at_[*owner[j]] = reports[j].at_ms;
      } else {
        unmatched(reports[j]);
      }
    }
  }

  Judgement finish() {
    for (std::size_t i = 0; i < spoken_.size(); ++i) {
      const SpokenSpell& w = spoken_[i];
      if (w.state != WordState::clear) continue;
      if (!taken_at_[i]) {
        faults_.push_back({FaultKind::lost, w.word, static_cast<double>(w.start_ms), describe(w) + " never reported"});
      } else if (*taken_at_[i] - w.end_ms > max_delay_ms_) {
        faults_.push_back({FaultKind::late, w.word, *taken_at_[i],
                           describe(w) + " reported at " + whole(*taken_at_[i]) + " ms, +" +
                               whole(*taken_at_[i] - w.end_ms) + " ms after its end"});
      }
    }
    return {std::move(faults_), std::move(misheard_), std::move(taken_at_)};
  }

 private:
  struct Cost {
    int faults = 0;
    int strained = 0;
    double delay_ms = 0.0;
    Cost operator+(const Cost& o) const { return {faults + o.faults, strained + o.strained, delay_ms + o.delay_ms}; }
    bool operator<(const Cost& o) const {
      return std::tie(faults, strained, delay_ms) < std::tie(o.faults, o.strained, o.delay_ms);
    }
  };

  std::optional<Cost> pairing(const SpokenSpell& w, const Report& r) const {
    if (w.start_ms >= r.at_ms || r.at_ms - w.end_ms > RAW_REACH_MS) return std::nullopt;
    const double delay = r.at_ms - w.end_ms;
    const bool late = w.state == WordState::clear && delay > max_delay_ms_;
    const bool strained = w.end_ms > r.at_ms || w.state == WordState::unheard;
    return Cost{late ? 1 : 0, strained ? 1 : 0, std::max(delay, 0.0)};
  }

  // For each of the reports `picked`, the spoken word it belongs to, if any:
  // the cheapest order-keeping alignment of the spoken words `free` with them.
  std::vector<std::optional<std::size_t>> match_in_order(const std::vector<std::size_t>& free,
                                                         const std::vector<Report>& reports,
                                                         const std::vector<std::size_t>& picked) const {
    enum class Step { skip_report, skip_word, pair };
    struct Cell {
      Cost cost;
      Step step = Step::skip_report;
    };
    const std::size_t n = free.size(), m = picked.size();
    // table[i][j]: the cheapest alignment of free[i..] with picked[j..], and its first step.
    std::vector<std::vector<Cell>> table(n + 1, std::vector<Cell>(m + 1));
    for (std::size_t i = n + 1; i-- > 0;) {
      for (std::size_t j = m + 1; j-- > 0;) {
        if (i == n && j == m) continue;
        std::optional<Cell> cheapest;
        auto offer = [&](Cost c, Step step) {
          if (!cheapest || c < cheapest->cost) cheapest = Cell{c, step};
        };
        if (i < n && j < m) {
          if (auto c = pairing(spoken_[free[i]], reports[picked[j]])) offer(table[i + 1][j + 1].cost + *c, Step::pair);
        }
        if (i < n) offer(table[i + 1][j].cost + Cost{spoken_[free[i]].state == WordState::clear ? 1 : 0}, Step::skip_word);
        if (j < m) offer(table[i][j + 1].cost + Cost{1}, Step::skip_report);
        table[i][j] = *cheapest;
      }
    }
    std::vector<std::optional<std::size_t>> owner(m);
    for (std::size_t i = 0, j = 0; i < n || j < m;) {
      switch (table[i][j].step) {
        case Step::pair:
          owner[j++] = free[i++];
          break;
        case Step::skip_word:
          ++i;
          break;
        case Step::skip_report:
          ++j;
          break;
      }
    }
    return owner;
  }

  // A report no spoken word took. A timed one, whose times lie on no spoken
  // spell word, is a word nobody said there; a raw one is a second report of
  // an earlier word, a change of another one nearby, or a word nobody said.
  void unmatched(const Report& r) {
    if (r.timed()) return fault(FaultKind::unsaid, r, "no spoken spell word there");
    auto find = [&](auto&& wanted) -> std::optional<std::size_t> {
      for (std::size_t i = spoken_.size(); i-- > 0;) {
        if (spoken_[i].start_ms < r.at_ms && wanted(spoken_[i])) return i;
      }
      return std::nullopt;
    };
    if (auto earlier = find([&](const SpokenSpell& w) {
          return w.word == r.word && r.at_ms - w.end_ms <= DOUBLED_REACH_MS;
        })) {
      fault(FaultKind::doubled, r, "already reported: " + describe(spoken_[*earlier]));
    } else if (auto other = find([&](const SpokenSpell& w) {
                 return w.word != r.word && r.at_ms - w.end_ms <= CHANGED_REACH_MS;
               })) {
      fault(FaultKind::changed, r, "near " + describe(spoken_[*other]));
    } else {
      fault(FaultKind::unsaid, r, "no spoken spell word before it");
    }
  }

  void fault(FaultKind kind, const Report& r, const std::string& why) {
    const Fault f{kind, r.word, r.at_ms, describe(r) + ": " + why};
    if (auto held = decoder_held(r)) {
      heard_.erase(heard_.begin() + static_cast<std::ptrdiff_t>(*held));
      misheard_.push_back(f);
    } else {
      faults_.push_back(f);
    }
  }

  std::optional<std::size_t> decoder_held(const Report& r) const {
    for (std::size_t i = 0; i < heard_.size(); ++i) {
      const TimedWord& w = heard_[i];
      if (w.word != r.word) continue;
      if (r.timed()) {
        if (mostly_shared(*r.start_ms, *r.end_ms, w.start_ms, w.end_ms)) return i;
        continue;
      }
      const bool said_there = std::any_of(spoken_.begin(), spoken_.end(), [&](const SpokenSpell& s) {
        return s.word == w.word && mostly_shared(s.start_ms, s.end_ms, w.start_ms, w.end_ms);
      });
      if (!said_there && w.end_ms <= r.at_ms && r.at_ms - w.end_ms <= RAW_REACH_MS) return i;
    }
    return std::nullopt;
  }

  const std::vector<SpokenSpell>& spoken_;
  std::vector<std::optional<double>> taken_at_;
  double max_delay_ms_;
  std::vector<TimedWord> heard_;
  std::vector<Fault> faults_;
  std::vector<Fault> misheard_;
};

}  // namespace

std::string to_text(FaultKind kind) {
  switch (kind) {
    case FaultKind::unsaid:
      return "unsaid";
    case FaultKind::doubled:
      return "doubled";
    case FaultKind::changed:
      return "changed";
    case FaultKind::lost:
      return "lost";
    case FaultKind::late:
      return "late";
  }
  return {};
}

void mark_unheard(std::vector<SpokenSpell>& spoken, const std::vector<TimedWord>& heard) {
  std::vector<bool> held(spoken.size(), false);
  for (const TimedWord& w : heard) {
    if (w.confidence < MIN_CONFIDENCE) continue;
    // A final word stands for the one spoken word under its name that it overlaps most.
    const auto best = most_overlapped(spoken, w.start_ms, w.end_ms, [&](const SpokenSpell& s) { return s.word == w.word; });
    if (best) held[*best] = true;
  }
  for (std::size_t i = 0; i < spoken.size(); ++i) {
    if (spoken[i].state == WordState::clear && !held[i]) spoken[i].state = WordState::unheard;
  }
}

Judgement judge(const std::vector<SpokenSpell>& spoken, const std::vector<Report>& reports,
                const std::vector<TimedWord>& heard, double max_delay_ms) {
  Judge judge(spoken, heard, max_delay_ms);
  // Word times place a timed report exactly; the others then take what is left, in order.
  std::vector<Report> unplaced;
  for (const Report& r : reports) {
    if (!r.timed() || !judge.place_by_times(r)) unplaced.push_back(r);
  }
  judge.in_order(unplaced);
  return judge.finish();
}

}  // namespace voice::fuzz
