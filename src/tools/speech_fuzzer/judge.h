// Judges what the recognizer reported against what was spoken: never a spell
// word nobody said, never one twice, never one changed into another; every
// clearly spoken one reported, and within max_delay_ms of its end.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "recognition/timed_words.h"
#include "tools/speech_fuzzer/audio_edits.h"

namespace voice::fuzz {

// One accepted result on the file's time axis.
struct Report {
  std::string word;
  double at_ms = 0.0;  // when it came: the end of the last frame fed before it
  std::optional<double> start_ms;  // word times, for timed results
  std::optional<double> end_ms;
  std::string source;
  bool timed() const { return start_ms && end_ms; }
};

enum class FaultKind { unsaid, doubled, changed, lost, late };

std::string to_text(FaultKind kind);

struct Fault {
  FaultKind kind = FaultKind::unsaid;
  std::string word;  // as reported, or as spoken for lost and late words
  double at_ms = 0.0;  // when it was reported, or spoken for a lost word
  std::string detail;
};

constexpr double MAX_DELAY_MS = 1000.0;

struct Judgement {
  std::vector<Fault> faults;
  // Wrong reports (unsaid, doubled, changed) that a final result of the
  // decoder held too: the decoder misheard, as it may, and no path could know.
  std::vector<Fault> misheard;
  // For each spoken word, when the report that belongs to it came.
  std::vector<std::optional<double>> reported_at;
};

// Marks unheard each clearly spoken word that no spell word of the decoders'
// final results `heard` (on the file's axis) overlaps under the same name at a
// reportable confidence: the decoder missed it, and no path could be sure of it.
// A final word holds only the spoken word of its name that it overlaps most,
// not the neighbour whose edge it touches.
void mark_unheard(std::vector<SpokenSpell>& spoken, const std::vector<TimedWord>& heard);

// A timed report belongs to the spoken word it overlaps most, by more than half
// of the shorter of the two. Raw reports, which have no times, and timed ones
// whose times (the decoder's own, which may be wrong) lie on no spoken spell
// word, take the spoken occurrences of their word left, in the order both came
// and in the reading with fewest faults (a report takes a word that began
// before it, at most 4 s after its end; of equal readings, the one whose
// reports came after their words' ends and of words the decoder's finals held).
// A wrong report is the decoder's when a spell word of its final results
// `heard` (at a reportable confidence) stands for it: under the same name,
// where a timed report placed it or, for a raw one, ending before it on audio
// where no such word was said; each final word stands for one report.
Judgement judge(const std::vector<SpokenSpell>& spoken, const std::vector<Report>& reports,
                const std::vector<TimedWord>& heard = {}, double max_delay_ms = MAX_DELAY_MS);

}  // namespace voice::fuzz
