#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "tools/synthetic_speech/lexicon.h"
#include "tools/synthetic_speech/synthetic_speech.h"

namespace voice::synthetic {
namespace {

// Phone 1 is silence; unit u in word position v (0 begin, 1 end, 2 internal,
// 3 singleton) is phone 2 + 4u + v. All positions of a unit share its pdf.
constexpr int SILENCE_PHONE = 1;
constexpr int PHONE_COUNT = 1 + 4 * UNIT_COUNT;
constexpr int PDF_COUNT = 1 + UNIT_COUNT;
enum Position { BEGIN = 0, END = 1, INTERNAL = 2, SINGLETON = 3 };

constexpr int phone_of(int unit, Position position) { return 2 + 4 * unit + position; }
// One emitting state per phone: its transition ids are the self-loop and the forward one.
constexpr int self_loop_id(int phone) { return 2 * phone - 1; }
constexpr int forward_id(int phone) { return 2 * phone; }

// Strictly above the silence pdf's margin, so a word is never inserted over noise,
// and high enough that the lattice does not split words sharing a unit.
constexpr float WORD_COST = 8.0F;
constexpr double SILENCE_BIAS = 5.0;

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

std::string transition_model() {
  std::ostringstream out;
  out << "<TransitionModel> <Topology> <TopologyEntry> <ForPhones>";
  for (int phone = 1; phone <= PHONE_COUNT; ++phone) out << ' ' << phone;
  out << " </ForPhones> <State> 0 <PdfClass> 0 <Transition> 0 0.5 <Transition> 1 0.5 </State>"
         " <State> 1 </State> </TopologyEntry> </Topology> <Triples> "
      << PHONE_COUNT << '\n';
  for (int phone = 1; phone <= PHONE_COUNT; ++phone) {
    int pdf = phone == SILENCE_PHONE ? 0 : 1 + (phone - 2) / 4;
    out << phone << " 0 " << pdf << '\n';
  }
  out << "</Triples> <LogProbs> [ 0";
  std::string half = number(std::log(0.5));
  for (int i = 0; i < 2 * PHONE_COUNT; ++i) out << ' ' << half;
  out << " ] </LogProbs> </TransitionModel>\n";
  return out.str();
}

// The features are MFCC = D * logmel with D Kaldi's orthonormal DCT (no lifter,
// as many cepstra as bins), so one affine layer W_mel * D^T scores each unit by
// the log energy at its bin against the bins three either side: a peak detector
// that does not depend on loudness. Silence wins by its bias wherever no unit peaks.
std::string acoustic_network() {
  std::array<std::array<double, MEL_BINS>, MEL_BINS> dct{};
  for (int k = 0; k < MEL_BINS; ++k) {
    double scale = std::sqrt((k == 0 ? 1.0 : 2.0) / MEL_BINS);
    for (int n = 0; n < MEL_BINS; ++n) {
      dct[k][n] = scale * std::cos(std::numbers::pi * k * (n + 0.5) / MEL_BINS);
    }
  }
  std::vector<std::array<double, MEL_BINS>> mel_weights(PDF_COUNT, std::array<double, MEL_BINS>{});
  std::vector<double> bias(PDF_COUNT, 0.0);
  bias[0] = SILENCE_BIAS;
  for (int unit = 0; unit < UNIT_COUNT; ++unit) {
    int bin = unit_mel_bin(unit);
    mel_weights[1 + unit][bin] = 1.0;
    mel_weights[1 + unit][bin - 3] = -0.5;
    mel_weights[1 + unit][bin + 3] = -0.5;
  }

  std::ostringstream out;
  out << "<Nnet3> \n"
         "input-node name=input dim=40\n"
         "component-node name=affine component=affine input=input\n"
         "component-node name=log-softmax component=log-softmax input=affine\n"
         "output-node name=output input=log-softmax objective=linear\n"
         "\n"
         "<NumComponents> 2\n"
         "<ComponentName> affine <FixedAffineComponent> <LinearParams> [\n";
  for (int pdf = 0; pdf < PDF_COUNT; ++pdf) {
    for (int k = 0; k < MEL_BINS; ++k) {
      double weight = 0.0;
      for (int n = 0; n < MEL_BINS; ++n) weight += mel_weights[pdf][n] * dct[k][n];
      out << ' ' << number(weight);
    }
    out << '\n';
  }
  out << " ]\n<BiasParams> [";
  for (double value : bias) out << ' ' << number(value);
  out << " ]\n</FixedAffineComponent>\n"
         "<ComponentName> log-softmax <LogSoftmaxComponent> <Dim> "
      << PDF_COUNT
      << " <ValueAvg> [ ] <DerivAvg> [ ] <Count> 0 </LogSoftmaxComponent>\n"
         "</Nnet3> <LeftContext> 0 <RightContext> 0 <Priors> [ ]\n";
  return out.str();
}

struct Arc {
  std::int32_t input;
  std::int32_t output;
  float weight;
  std::int32_t next;
};

struct State {
  bool final = false;
  std::vector<Arc> arcs;
};

// Epsilon-free HCLG: the start state, a silence state and one state per unit of
// every word. Each phone is entered by its forward transition and then loops,
// which is the order Kaldi's word alignment expects of reordered graphs.
std::vector<State> decoding_graph(Lexicon kind) {
  const auto& words = lexicon(kind);
  std::vector<State> states(2);
  std::vector<int> first_state(words.size());
  std::vector<int> word_ends;
  for (std::size_t w = 0; w < words.size(); ++w) {
    const auto& units = words[w].units;
    first_state[w] = static_cast<int>(states.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
      int phone = phone_of(units[i], position_in(i, units.size()));
      int here = static_cast<int>(states.size());
      states.emplace_back();
      states[here].arcs.push_back({self_loop_id(phone), 0, 0.0F, here});
      if (i + 1 < units.size()) {
        int next_phone = phone_of(units[i + 1], position_in(i + 1, units.size()));
        states[here].arcs.push_back({forward_id(next_phone), 0, 0.0F, here + 1});
      }
    }
    word_ends.push_back(static_cast<int>(states.size()) - 1);
  }

  std::vector<int> exits = {0, 1};
  exits.insert(exits.end(), word_ends.begin(), word_ends.end());
  states[1].arcs.push_back({self_loop_id(SILENCE_PHONE), 0, 0.0F, 1});
  for (int from : exits) {
    states[from].final = true;
    states[from].arcs.push_back({forward_id(SILENCE_PHONE), 0, 0.0F, 1});
    for (std::size_t w = 0; w < words.size(); ++w) {
      int phone = phone_of(words[w].units[0], position_in(0, words[w].units.size()));
      states[from].arcs.push_back({forward_id(phone), static_cast<std::int32_t>(w + 1), WORD_COST, first_state[w]});
    }
  }
  return states;
}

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

// OpenFst's "vector" format for standard (tropical, float) arcs, little-endian
// as OpenFst writes it on every platform we build for.
std::string binary_fst(const std::vector<State>& states) {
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

std::string word_symbols(Lexicon kind) {
  std::string out = "<eps> 0\n";
  int id = 1;
  for (const auto& entry : lexicon(kind)) out += std::string(entry.word) + ' ' + std::to_string(id++) + '\n';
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

}  // namespace

void write_model(const std::filesystem::path& dir, const ModelOptions& options) {
  write_file(dir / "conf" / "mfcc.conf", mfcc_conf());
  write_file(dir / "conf" / "model.conf", model_conf(options));
  write_file(dir / "am" / "final.mdl", transition_model() + acoustic_network());
  write_file(dir / "graph" / "HCLG.fst", binary_fst(decoding_graph(options.lexicon)));
  write_file(dir / "graph" / "words.txt", word_symbols(options.lexicon));
  write_file(dir / "graph" / "phones" / "word_boundary.int", word_boundaries());
}

}  // namespace voice::synthetic
