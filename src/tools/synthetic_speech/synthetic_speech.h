// Synthetic speech for tests: a tiny Vosk model directory that the real libvosk
// loads, and audio for it rendered from a script of words.
//
// Every lexicon word is a fixed sequence of two or three tone "units"; the model
// scores each unit by the log energy at its mel bin, so libvosk decodes rendered
// scripts exactly, with word times in its usual 30 ms steps. The tones are loud
// enough for the WebRTC detector (mode 2, 16 kHz) to call them speech, while the
// noise floor between words stays under the recognizer's RMS gate.
//
// Script syntax (tokens separated by white space):
//   огонь вода      words; consecutive words get the normal gap (300 ms)
//   |               a pause of 600 ms instead of the gap (ends a segment)
//   ||              a long pause of 1500 ms
//   |800            a pause of 800 ms
//   фаер+бол        words joined with no gap at all
//   ~огонь          an ambiguous rendering: the last unit is mixed with the unit
//                   of a rival word, so the word decodes with low confidence
//   (дом кот)*20    a group repeated 20 times with normal gaps; word*3 also works
// Pauses that meet add up; a pause before the first word or after the last
// replaces the lead-in or the tail silence (500 ms each).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace voice::synthetic {

constexpr int SAMPLE_RATE = 16000;

// Every word the model knows: the eight spell words, some of their alias
// spellings, the fireball halves, "был" and a few ordinary words.
std::vector<std::string> lexicon_words();

struct ModelOptions {
  // Adds --determinize-max-delay and --determinize-min-chunk-size so that the
  // word times of partial hypotheses follow the audio instead of lagging ~2 s.
  bool follow_partials = false;
};

// Writes conf/, am/final.mdl and graph/ (HCLG.fst in OpenFst's binary format,
// words.txt, phones/word_boundary.int) into dir, creating it when needed.
// Throws std::runtime_error when a file cannot be written.
void write_model(const std::filesystem::path& dir, const ModelOptions& options = {});

struct RenderOptions {
  int gap_ms = 300;
  int lead_ms = 500;
  int tail_ms = 500;
  int pause_ms = 600;
  int long_pause_ms = 1500;
  double amplitude = 6000.0;
  double noise_sigma = 20.0;
  // Picks the unit lengths (160 to 240 ms) and the noise; same seed, same samples.
  std::uint64_t seed = 1;
};

struct SpokenWord {
  std::string word;
  int start_ms = 0;  // from the first sample of the file
  int end_ms = 0;
  bool ambiguous = false;
};

struct Speech {
  std::vector<std::int16_t> samples;  // 16 kHz mono
  std::vector<SpokenWord> words;      // in spoken order
};

// Throws std::invalid_argument naming the offending token when the script uses
// a word outside the lexicon or breaks the syntax.
Speech render(std::string_view script, const RenderOptions& options = {});

// 16-bit PCM RIFF WAVE at SAMPLE_RATE. Throws std::runtime_error on I/O failure.
void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples);

// One JSON array: [{"word": "огонь", "start_ms": 500, "end_ms": 910, "ambiguous": false}, ...]
void write_truth(const std::filesystem::path& path, const std::vector<SpokenWord>& words);

}  // namespace voice::synthetic
