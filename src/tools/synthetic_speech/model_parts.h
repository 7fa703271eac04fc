// What the tiny and the real-scale model layouts share: the phone inventory,
// the affine map that scores units, the configuration files and OpenFst's
// binary "vector" format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/synthetic_speech/lexicon.h"
#include "tools/synthetic_speech/synthetic_speech.h"

namespace voice::synthetic {

// Phone 1 is silence; unit u in word position v (0 begin, 1 end, 2 internal,
// 3 singleton) is phone 2 + 4u + v. All positions of a unit share its pdf:
// pdf 0 is silence, pdf u + 1 unit u.
constexpr int SILENCE_PHONE = 1;
constexpr int PHONE_COUNT = 1 + 4 * UNIT_COUNT;
constexpr int SCORED_PDF_COUNT = 1 + UNIT_COUNT;
enum Position { BEGIN = 0, END = 1, INTERNAL = 2, SINGLETON = 3 };

constexpr int phone_of(int unit, Position position) { return 2 + 4 * unit + position; }
constexpr int pdf_of_phone(int phone) { return phone == SILENCE_PHONE ? 0 : 1 + (phone - 2) / 4; }
Position position_in(std::size_t index, std::size_t length);

// Cost of entering a word. Strictly above the silence pdf's margin, so a word
// is never inserted over noise, and high enough that the lattice does not
// split words sharing a unit.
constexpr float WORD_COST = 8.0F;

// The score of every scored pdf as an affine function of one MFCC frame:
// `weights` row-major, SCORED_PDF_COUNT rows of MEL_BINS columns.
struct UnitScores {
  std::vector<double> weights;
  std::vector<double> bias;
};
UnitScores unit_scores();

std::string mfcc_conf();
std::string model_conf(const ModelOptions& options);
std::string word_boundaries();
std::string word_symbols(const std::vector<std::string>& words);

struct FstArc {
  std::int32_t input;
  std::int32_t output;
  float weight;
  std::int32_t next;
};

struct FstState {
  bool final = false;
  std::vector<FstArc> arcs;
};

// OpenFst's "vector" format for standard (tropical, float) arcs; state 0 starts.
std::string binary_fst(const std::vector<FstState>& states);

// Creates the parent folders; throws std::runtime_error when the file cannot be written.
void write_file(const std::filesystem::path& path, const std::string& content);
std::string number(double value);

// The downloadable small model's layout at its size; see real_scale_model.cpp.
void write_real_scale_model(const std::filesystem::path& dir, const ModelOptions& options);

}  // namespace voice::synthetic
