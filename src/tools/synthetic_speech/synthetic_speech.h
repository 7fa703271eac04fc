// Synthetic speech for tests: a tiny Vosk model directory that the real libvosk
// loads, and audio for it rendered from a script of words.
//
// Every lexicon word is a fixed sequence of two or three tone "units"; the model
// scores each unit by the log energy at its mel bin, so libvosk decodes rendered
// scripts exactly, with word times in its usual 30 ms steps (measured: within
// 25 ms of the truth). Words are loud enough for the WebRTC detector (mode 2,
// 16 kHz) to call every frame inside them speech, while the noise between
// words (sigma 20) stays under the recognizer's RMS gate.
//
// Script syntax (tokens separated by white space):
//   огонь вода      words; consecutive words get the normal gap (300 ms)
//   |               a pause of 600 ms instead of the gap: ends the recognizer's
//                   segment, but libvosk's own endpoint may not fire yet
//   ||              a long pause of 1500 ms: libvosk's endpoint fires too
//   |800            a pause of 800 ms
//   фаер+бол        words joined with no gap at all
//   ~огонь          a spell word (the eight canonical ones only) whose last unit
//                   is blended with that of its rival word, so that libvosk still
//                   hears the spell word but with confidence 0.53-0.63 (in the
//                   confusable lexicon only "вода", "волна", "ураган", "электро"
//                   have a rival)
//   (дом кот)*20    a group repeated 20 times with normal gaps; дом*3 also works
// Pauses that meet add up; a pause before the first word or after the last
// replaces the lead-in or the tail silence (500 ms each). At most 2000 words
// and pauses, each pause at most 60 s.
//
// What libvosk does with it: without a pause that ends the utterance, it cuts
// one after 20 s of audio (Kaldi's endpoint rule 5), inside a word if need be,
// and the cut-off rest comes out as some other word. While a word's first unit
// is heard, a partial hypothesis may show an ordinary word that starts alike.
// The rivals ("сад", "лес", "мир", "час", "нос", "сон", "чай", "суп") begin
// like their spell words; while one is spoken, partials show the spell word
// until its last unit, so leave them out of scripts unless that is the point.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace voice::synthetic {

constexpr int SAMPLE_RATE = 16000;

// Which words the model knows and the speech may use. The plain lexicon keeps
// every word apart from the spell words from its first unit on. The confusable
// one shares onsets as Russian does ("вода", "воздух", "волна" all begin "во";
// "ура" and "вол" are words of their own and the start of "ураган", "волна"),
// so partial hypotheses show a wrong spell word for the first unit of a word
// and then change their mind; see lexicon.cpp.
enum class Lexicon { plain, confusable };

// Every word the model knows, in word-id order. Plain: the rivals, the eight
// spell words, alias spellings, the fireball halves with "был", ordinary words.
std::vector<std::string> lexicon_words(Lexicon kind = Lexicon::plain);

struct ModelOptions {
  Lexicon lexicon = Lexicon::plain;
  // Adds --determinize-max-delay and --determinize-min-chunk-size so that the
  // word times of partial hypotheses follow the audio instead of lagging ~2 s.
  bool follow_partials = false;
  // The downloadable small model's layout at its size instead of the tiny one:
  // a chain-style network of several million parameters with an i-vector
  // input, an i-vector extractor, a look-ahead graph (HCLr.fst, Gr.fst) of
  // about 150,000 words. The lexicon decodes as with the tiny model. Needs
  // OpenFst's command line tools with the look-ahead extension.
  bool real_scale = false;
};

// Writes conf/, am/final.mdl and graph/ (HCLG.fst in OpenFst's binary format,
// words.txt, phones/word_boundary.int) into dir, creating it when needed; the
// real-scale layout adds ivector/ and has graph/HCLr.fst and graph/Gr.fst
// instead. Throws std::runtime_error when a file cannot be written or a tool fails.
void write_model(const std::filesystem::path& dir, const ModelOptions& options = {});

struct RenderOptions {
  Lexicon lexicon = Lexicon::plain;  // the model's, or words fail to decode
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
