#include "tools/synthetic_speech/model_parts.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string_view>
#include <type_traits>

namespace voice::synthetic {
namespace {

constexpr double SILENCE_BIAS = 5.0;

template <typename T>
void put(std::string& out, T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

void put_string(std::string& out, std::string_view text) {
  put(out, static_cast<std::int32_t>(text.size()));
  out.append(text);
}

}  // namespace

Position position_in(std::size_t index, std::size_t length) {
  if (length == 1) return SINGLETON;
  if (index == 0) return BEGIN;
  return index + 1 == length ? END : INTERNAL;
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) throw std::runtime_error("Cannot write " + path.string());
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

std::string mfcc_conf() {
  return "--sample-frequency=16000\n--use-energy=false\n--dither=0\n--num-mel-bins=40\n"
         "--num-ceps=40\n--cepstral-lifter=0\n--low-freq=20\n--high-freq=-400\n";
}

std::string model_conf(const ModelOptions& options) {
  std::string conf =
      "--min-active=200\n--max-active=3000\n--beam=10.0\n--lattice-beam=6.0\n--acoustic-scale=1.0\n"
      "--frame-subsampling-factor=3\n--endpoint.silence-phones=1\n"
      "--endpoint.rule2.min-trailing-silence=0.5\n--endpoint.rule3.min-trailing-silence=1.0\n"
      "--endpoint.rule4.min-trailing-silence=2.0\n";
  if (options.follow_partials) conf += "--determinize-max-delay=10\n--determinize-min-chunk-size=5\n";
  return conf;
}

// The features are MFCC = D * logmel with D Kaldi's orthonormal DCT (no lifter,
// as many cepstra as bins), so one affine layer W_mel * D^T scores each unit by
// the log energy at its bin against the bins three either side: a peak detector
// that does not depend on loudness. Silence wins by its bias wherever no unit peaks.
UnitScores unit_scores() {
  std::array<std::array<double, MEL_BINS>, MEL_BINS> dct{};
  for (int k = 0; k < MEL_BINS; ++k) {
    double scale = std::sqrt((k == 0 ? 1.0 : 2.0) / MEL_BINS);
    for (int n = 0; n < MEL_BINS; ++n) {
      dct[k][n] = scale * std::cos(std::numbers::pi * k * (n + 0.5) / MEL_BINS);
    }
  }
  std::vector<std::array<double, MEL_BINS>> mel_weights(SCORED_PDF_COUNT, std::array<double, MEL_BINS>{});
  UnitScores scores{std::vector<double>(SCORED_PDF_COUNT * MEL_BINS, 0.0), std::vector<double>(SCORED_PDF_COUNT, 0.0)};
  scores.bias[0] = SILENCE_BIAS;
  for (int unit = 0; unit < UNIT_COUNT; ++unit) {
    int bin = unit_mel_bin(unit);
    mel_weights[1 + unit][bin] = 1.0;
    mel_weights[1 + unit][bin - 3] = -0.5;
    mel_weights[1 + unit][bin + 3] = -0.5;
  }
  for (int pdf = 0; pdf < SCORED_PDF_COUNT; ++pdf) {
    for (int k = 0; k < MEL_BINS; ++k) {
      double weight = 0.0;
      for (int n = 0; n < MEL_BINS; ++n) weight += mel_weights[pdf][n] * dct[k][n];
      scores.weights[pdf * MEL_BINS + k] = weight;
    }
  }
  return scores;
}

// Little-endian, as OpenFst writes it on every platform we build for.
std::string binary_fst(const std::vector<FstState>& states) {
  constexpr std::int32_t MAGIC = 2125659606;
  constexpr std::int32_t VECTOR_FILE_VERSION = 2;
  // Only "expanded" and "mutable": every other property stays unknown, so
  // OpenFst computes it when asked instead of trusting the file.
  constexpr std::uint64_t PROPERTIES = 0x3;
  std::int64_t arc_count = 0;
  for (const auto& state : states) arc_count += static_cast<std::int64_t>(state.arcs.size());

  std::string out;
  put(out, MAGIC);
  put_string(out, "vector");
  put_string(out, "standard");
  put(out, VECTOR_FILE_VERSION);
  put(out, std::int32_t{0});  // no symbol tables, not aligned
  put(out, PROPERTIES);
  put(out, std::int64_t{0});  // start state
  put(out, static_cast<std::int64_t>(states.size()));
  put(out, arc_count);
  for (const auto& state : states) {
    put(out, state.final ? 0.0F : std::numeric_limits<float>::infinity());
    put(out, static_cast<std::int64_t>(state.arcs.size()));
    for (const auto& arc : state.arcs) {
      put(out, arc.input);
      put(out, arc.output);
      put(out, arc.weight);
      put(out, arc.next);
    }
  }
  return out;
}

std::string word_symbols(const std::vector<std::string>& words) {
  std::string out = "<eps> 0\n";
  int id = 1;
  for (const auto& word : words) out += word + ' ' + std::to_string(id++) + '\n';
  return out;
}

std::string word_boundaries() {
  std::string out = std::to_string(SILENCE_PHONE) + " nonword\n";
  static constexpr const char* NAMES[] = {"begin", "end", "internal", "singleton"};
  for (int unit = 0; unit < UNIT_COUNT; ++unit) {
    for (int position = BEGIN; position <= SINGLETON; ++position) {
      out += std::to_string(phone_of(unit, static_cast<Position>(position))) + ' ' + NAMES[position] + '\n';
    }
  }
  return out;
}

}  // namespace voice::synthetic
