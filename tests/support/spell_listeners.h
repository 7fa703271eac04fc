// Listeners to the same synthetic speech on the real libvosk, each giving the
// spell words it reports and when: our SpellRecognizer, a naive client that
// reports a spell word the first time a partial hypothesis shows one at a new
// place, a client of libvosk's final results, and the same client on a
// recognizer restricted to the spell words (libvosk's grammar). Beside them the
// flicker of the partial hypotheses over the spoken words, and a score against
// the truth. Header-only: the program that includes it links recognition and
// synthetic_speech.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "recognition/recognizer.h"
#include "recognition/speech_decoder.h"
#include "recognition/vocabulary.h"
#include "recognition/vosk_decoder.h"
#include "tools/synthetic_speech/synthetic_speech.h"

namespace voice::testing {

// One reported spell word and the file time (end of the frame that brought it).
struct Report {
  std::string word;
  std::int64_t file_ms = 0;
};

// A spoken word as a listener should take it: canonical spell words, joined
// fireball halves as one "фаербол", anything else as spoken.
struct Heard {
  std::string word;
  int start_ms = 0, end_ms = 0;
  bool spell = false;
};

inline std::vector<Heard> heard_words(const std::vector<synthetic::SpokenWord>& truth) {
  std::vector<Heard> out;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    const auto& word = truth[i];
    if (i + 1 < truth.size() && FIREBALL_PREFIXES.contains(word.word) && FIREBALL_SUFFIXES.contains(truth[i + 1].word) &&
        word.end_ms == truth[i + 1].start_ms) {
      out.push_back({"фаербол", word.start_ms, truth[++i].end_ms, true});
      continue;
    }
    const std::string canonical = canonical_word(word.word);
    const bool spell = is_spell_word(canonical);
    out.push_back({spell ? canonical : word.word, word.start_ms, word.end_ms, spell});
  }
  return out;
}

inline std::vector<Heard> spoken_spells(const std::vector<Heard>& heard) {
  std::vector<Heard> out;
  std::copy_if(heard.begin(), heard.end(), std::back_inserter(out), [](const Heard& h) { return h.spell; });
  return out;
}

inline std::span<const std::uint8_t> frame_at(const std::vector<std::int16_t>& samples, std::size_t frame) {
  return {reinterpret_cast<const std::uint8_t*>(samples.data() + frame * FRAME_SAMPLES), FRAME_BYTES};
}

inline std::size_t frame_count(const std::vector<std::int16_t>& samples) { return samples.size() / FRAME_SAMPLES; }

inline std::int64_t frame_end_ms(std::size_t frame) { return static_cast<std::int64_t>(frame + 1) * FRAME_MS; }

// The words of a normalised hypothesis: "text" of a final one, "partial" otherwise.
inline std::vector<std::string> hypothesis_words(const std::string& answer, bool final) {
  const Json data = normalize_hypothesis(Json::parse(answer), final);
  const std::string text = data.value(final ? "text" : "partial", std::string());
  return split_words(text);
}

inline std::vector<std::string> spell_words_of(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  std::copy_if(words.begin(), words.end(), std::back_inserter(out), [](const auto& w) { return is_spell_word(w); });
  return out;
}

// A push-to-talk key held over [press_ms, release_ms) of the file: only that
// audio reaches the recognizer, and the release calls `finish`.
struct Hold {
  std::int64_t press_ms = 0, release_ms = 0;
};

// Our recognizer, frame by frame; with no holds it listens continuously and
// finishes after the last frame. The clock stands still (queue delay 0).
inline std::vector<Report> recognizer_reports(SpeechModel& model, const std::vector<std::int16_t>& samples,
                                              const std::vector<Hold>& holds = {}) {
  RecognizerOptions options;
  options.clock = [] { return 0.0; };
  SpellRecognizer recognizer(model, options);
  std::vector<Report> reports;
  auto take = [&](const ResultBatch& batch, std::int64_t file_ms) {
    for (const auto& r : batch) {
      if (r.accepted) reports.push_back({r.word, file_ms});
    }
  };
  auto held = [&](std::int64_t from_ms) {
    return holds.empty() || std::any_of(holds.begin(), holds.end(), [&](const Hold& h) {
             return from_ms >= h.press_ms && from_ms < h.release_ms;
           });
  };
  bool was_held = false;
  for (std::size_t n = 0; n < frame_count(samples); ++n) {
    const std::int64_t from_ms = frame_end_ms(n) - FRAME_MS;
    const bool now_held = held(from_ms);
    if (was_held && !now_held) take(recognizer.finish(), from_ms);
    if (now_held) take(recognizer.feed(frame_at(samples, n), 0.0), frame_end_ms(n));
    was_held = now_held;
  }
  take(recognizer.finish(), frame_end_ms(frame_count(samples) - 1));
  return reports;
}

// The naive client: libvosk fed everything, its untimed partial read on every
// frame, and the k-th spell word of an utterance reported the first time a
// hypothesis holds a k-th spell word, whatever it later turns into. Final
// results only add spell words beyond those reported.
inline std::vector<Report> first_partial_reports(SpeechModel& model, const std::vector<std::int16_t>& samples) {
  auto decoder = model.make_decoder();
  decoder->set_partial_words(false);
  std::vector<Report> reports;
  std::size_t reported = 0;
  auto take = [&](const std::vector<std::string>& spells, std::int64_t file_ms) {
    for (; reported < spells.size(); ++reported) reports.push_back({spells[reported], file_ms});
  };
  for (std::size_t n = 0; n < frame_count(samples); ++n) {
    if (decoder->accept_waveform(frame_at(samples, n))) {
      take(spell_words_of(hypothesis_words(decoder->result(), true)), frame_end_ms(n));
      reported = 0;
    } else {
      take(spell_words_of(hypothesis_words(decoder->partial_result(), false)), frame_end_ms(n));
    }
  }
  take(spell_words_of(hypothesis_words(decoder->final_result(), true)), frame_end_ms(frame_count(samples) - 1));
  return reports;
}

// The spell words of each endpoint's result and of the final result after the last frame.
inline std::vector<Report> final_reports(SpeechDecoder& decoder, const std::vector<std::int16_t>& samples) {
  std::vector<Report> reports;
  auto take = [&](const std::string& answer, std::int64_t file_ms) {
    for (auto& word : spell_words_of(hypothesis_words(answer, true))) reports.push_back({std::move(word), file_ms});
  };
  for (std::size_t n = 0; n < frame_count(samples); ++n) {
    if (decoder.accept_waveform(frame_at(samples, n))) take(decoder.result(), frame_end_ms(n));
  }
  take(decoder.final_result(), frame_end_ms(frame_count(samples) - 1));
  return reports;
}

// The client of final results, on libvosk's full vocabulary.
inline std::vector<Report> final_result_reports(SpeechModel& model, const std::vector<std::int16_t>& samples) {
  return final_reports(*model.make_decoder(), samples);
}

// The phrase list that restricts libvosk to the spell words, as a JSON array:
// every spelling of every spell word, each fireball prefix followed by each
// suffix (the halves heard as two words), and "[unk]" for everything else.
inline std::string spell_grammar() {
  Json phrases = Json::array();
  for (const auto& [word, spellings] : SPELL_ALIASES) {
    for (const auto& spelling : spellings) phrases.push_back(spelling);
  }
  for (const auto& prefix : FIREBALL_PREFIXES) {
    for (const auto& suffix : FIREBALL_SUFFIXES) phrases.push_back(prefix + " " + suffix);
  }
  phrases.push_back("[unk]");
  return phrases.dump();
}

// libvosk alone, restricted to the spell words: a recognizer made with
// spell_grammar(), reporting the spell words of each final result. With a
// static HCLG graph libvosk ignores the grammar (see VoskDecoder).
inline std::vector<Report> grammar_reports(VoskModel& model, const std::vector<std::int16_t>& samples) {
  return final_reports(*model.make_grammar_decoder(spell_grammar()), samples);
}

// How often, and for how many 20 ms frames, the untimed partial shows a spell
// word other than the one being spoken in the place of the spoken word: from
// the word's start until the next word starts. For a spell word that is a
// wrong spell word; for any other word, any spell word.
struct Flicker {
  std::string word;
  bool spell = false;
  int frames = 0;  // frames that showed a wrong spell word
};

inline std::vector<Flicker> partial_flicker(SpeechModel& model, const std::vector<std::int16_t>& samples,
                                            const std::vector<Heard>& heard) {
  auto decoder = model.make_decoder();
  decoder->set_partial_words(false);
  std::vector<Flicker> out;
  for (const auto& h : heard) out.push_back({h.word, h.spell, 0});
  std::size_t current = 0;       // the word being spoken, or heard.size() before the first
  std::size_t words_before = 0;  // words of the hypothesis when it began
  std::size_t words_now = 0;
  bool started = false;
  if (heard.empty()) return out;
  for (std::size_t n = 0; n < frame_count(samples); ++n) {
    const std::int64_t from_ms = frame_end_ms(n) - FRAME_MS;
    while ((!started || current + 1 < heard.size()) && from_ms >= heard[started ? current + 1 : 0].start_ms) {
      current = started ? current + 1 : 0;
      started = true;
      words_before = words_now;
    }
    if (decoder->accept_waveform(frame_at(samples, n))) {
      decoder->result();
      words_now = words_before = 0;
      continue;
    }
    const std::vector<std::string> words = hypothesis_words(decoder->partial_result(), false);
    words_now = words.size();
    if (!started || words.size() <= words_before) continue;
    const std::string& shown = words[words_before];
    if (is_spell_word(shown) && shown != heard[current].word) ++out[current].frames;
  }
  return out;
}

struct Score {
  int right = 0, missed = 0, wrong = 0, extra = 0;
  int twice = 0;  // of the extra ones: the word of a spoken neighbour that was reported right
  std::vector<double> latencies_ms;  // of the right ones in spoken order, from the spoken word's end
};

// Reports against the spoken spell words: the alignment in order with the
// fewest errors (Levenshtein) in which no report stands for a word spoken after
// it. A report in a spoken word's place with another word is wrong, one beyond
// them extra, a spoken word without one missed. An extra report counts as a
// word reported twice when it repeats the spoken word just before or after its
// place and that word was reported right.
inline Score score(const std::vector<Report>& reports, const std::vector<Heard>& spoken) {
  const std::size_t n = spoken.size(), m = reports.size();
  constexpr int NEVER = 1 << 28;
  // cost[i][j]: fewest errors for the first i spoken words against the first j reports.
  std::vector<std::vector<int>> cost(n + 1, std::vector<int>(m + 1, NEVER));
  auto pairs = [&](std::size_t i, std::size_t j) { return spoken[i].start_ms <= reports[j].file_ms; };
  auto pair_cost = [&](std::size_t i, std::size_t j) { return spoken[i].word == reports[j].word ? 0 : 1; };
  for (std::size_t i = 0; i <= n; ++i) {
    for (std::size_t j = 0; j <= m; ++j) {
      if (i == 0 && j == 0) {
        cost[i][j] = 0;
        continue;
      }
      int best = NEVER;
      if (i > 0 && j > 0 && pairs(i - 1, j - 1)) best = cost[i - 1][j - 1] + pair_cost(i - 1, j - 1);
      if (i > 0) best = std::min(best, cost[i - 1][j] + 1);
      if (j > 0) best = std::min(best, cost[i][j - 1] + 1);
      cost[i][j] = best;
    }
  }
  Score out;
  std::vector<bool> reported_right(n, false);
  std::vector<std::pair<std::size_t, std::size_t>> extras;  // (report, spoken words before it)
  // Where alignments tie, a word reported twice in a row counts from its first
  // report and the repeat is the extra one.
  auto repeat_of_previous = [&](std::size_t j) { return j >= 2 && reports[j - 1].word == reports[j - 2].word; };
  for (std::size_t i = n, j = m; i > 0 || j > 0;) {
    if (repeat_of_previous(j) && cost[i][j] == cost[i][j - 1] + 1) {
      --j, ++out.extra;
      extras.emplace_back(j, i);
    } else if (i > 0 && j > 0 && pairs(i - 1, j - 1) && cost[i][j] == cost[i - 1][j - 1] + pair_cost(i - 1, j - 1)) {
      --i, --j;
      if (pair_cost(i, j) == 0) {
        ++out.right;
        reported_right[i] = true;
        out.latencies_ms.push_back(static_cast<double>(reports[j].file_ms - spoken[i].end_ms));
      } else {
        ++out.wrong;
      }
    } else if (i > 0 && cost[i][j] == cost[i - 1][j] + 1) {
      --i, ++out.missed;
    } else {
      --j, ++out.extra;
      extras.emplace_back(j, i);
    }
  }
  std::reverse(out.latencies_ms.begin(), out.latencies_ms.end());
  auto repeats = [&](std::size_t report, std::size_t at) {
    return at < n && reported_right[at] && spoken[at].word == reports[report].word;
  };
  for (const auto& [report, before] : extras) {
    if ((before > 0 && repeats(report, before - 1)) || repeats(report, before)) ++out.twice;
  }
  return out;
}

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const double at = p * static_cast<double>(values.size() - 1);
  const auto low = static_cast<std::size_t>(at);
  const std::size_t high = std::min(low + 1, values.size() - 1);
  return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

}  // namespace voice::testing
