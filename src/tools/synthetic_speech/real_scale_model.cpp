// The downloadable small model's layout at its size, deciding like the tiny model.
//
// am/final.mdl (Kaldi binary): a TDNN-F style chain network, 40-dim MFCC and a
// 30-dim i-vector in, spliced time offsets, frame subsampling 3, 2500 pdfs out.
// Every hidden layer carries the tiny model's unit scores in its first
// dimensions, raised by SCORE_OFFSET so that each ReLU passes them unchanged;
// the output layer takes the offset off again. All other weights are random
// (they cost the same whatever their values) and never read a score dimension,
// so neither they nor the i-vector move a score. The extra pdfs belong to
// context variants of the unit phones that the graph never uses.
//
// ivector/: a 512-Gaussian diagonal UBM and an extractor of dimension 30 over
// LDA-projected spliced MFCC, as libvosk loads when final.ie exists.
//
// graph/: HCLr.fst, the lexicon as a prefix tree over phones (the word label on
// the arc into a word's last phone), in OpenFst's olabel_lookahead type, and
// Gr.fst, a word loop over about 150,000 words relabelled to match it, with its
// word symbols inside. Fillers are 4 to 8 units long and never the units of
// lexicon words in a row, and they cost more than the lexicon's words, so
// rendered speech always decodes as the lexicon's words.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tools/synthetic_speech/kaldi_binary.h"
#include "tools/synthetic_speech/lexicon.h"
#include "tools/synthetic_speech/model_parts.h"
#include "tools/synthetic_speech/random.h"
#include "tools/virtual_microphone/child_process.h"

namespace voice::synthetic {
namespace {

namespace fs = std::filesystem;

constexpr int FEATURE_DIM = MEL_BINS;
constexpr int IVECTOR_DIM = 30;
constexpr int LDA_DIM = 3 * FEATURE_DIM + IVECTOR_DIM;
constexpr int HIDDEN_DIM = 768;
constexpr int BOTTLENECK_DIM = 160;
constexpr int PREFINAL_DIM = 256;
// tdnnf2 to tdnnf4 splice neighbouring frames, the rest every third frame.
constexpr int TDNNF_LAYERS = 9;
constexpr int NARROW_TDNNF_LAYERS = 3;
constexpr int PDF_COUNT = 2500;
// Above the magnitude of any unit score (log-mel differences of 16-bit audio).
constexpr double SCORE_OFFSET = 100.0;

constexpr int UBM_GAUSSIANS = 512;
constexpr int IVECTOR_SPLICE = 3;
constexpr double IVECTOR_PRIOR_OFFSET = 100.0;

constexpr std::size_t WORD_COUNT = 150000;
// An OpenFst tool that runs longer than this has hung: the whole graph takes seconds.
constexpr int TOOL_SECONDS = 600;
// Above two lexicon words: a filler must not win over two joined words and a
// little noise after them.
constexpr float FILLER_COST = 2 * WORD_COST + 4;
constexpr std::size_t FILLER_MIN_UNITS = 4;
constexpr std::size_t FILLER_MAX_UNITS = 8;
// One syllable a unit makes a filler's spelling.
constexpr const char* FILLER_SYLLABLES[UNIT_COUNT] = {"ка", "ле", "ми", "ну", "пы", "рё"};

constexpr std::uint64_t WEIGHT_SEED = 2026;

#ifndef FST_LOOKAHEAD_LIBRARY
#define FST_LOOKAHEAD_LIBRARY ""
#endif

// ---- acoustic model ----

struct Affine {
  std::string name;
  int rows = 0;
  int cols = 0;
  std::vector<float> weights;  // row-major
  std::vector<float> bias;
};

// Random weights that keep activations bounded through the stack; no row reads
// a column in `score_columns`, and columns from `quiet_from` on get 1/100 of
// the scale (the i-vector's). `carried` rows are then set by the caller.
Affine random_affine(std::string name, int rows, int cols, const std::vector<int>& score_columns, Random& random,
                     int quiet_from = -1) {
  Affine layer{std::move(name), rows, cols, std::vector<float>(static_cast<std::size_t>(rows) * cols),
               std::vector<float>(rows)};
  const double scale = std::sqrt(3.0 / cols);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      double weight = (2.0 * random.uniform() - 1.0) * scale;
      if (quiet_from >= 0 && c >= quiet_from) weight *= 0.01;
      layer.weights[static_cast<std::size_t>(r) * cols + c] = static_cast<float>(weight);
    }
    for (int c : score_columns) layer.weights[static_cast<std::size_t>(r) * cols + c] = 0.0F;
    layer.bias[r] = static_cast<float>(0.1 * (2.0 * random.uniform() - 1.0));
  }
  return layer;
}

// Rows 0 .. SCORED_PDF_COUNT - 1 copy the scores from column `from` on, plus `bias`.
void carry_scores(Affine& layer, int from, double bias) {
  for (int r = 0; r < SCORED_PDF_COUNT; ++r) {
    std::fill_n(layer.weights.begin() + static_cast<std::ptrdiff_t>(r) * layer.cols, layer.cols, 0.0F);
    layer.weights[static_cast<std::size_t>(r) * layer.cols + from + r] = 1.0F;
    layer.bias[r] = static_cast<float>(bias);
  }
}

// The score dimensions of `blocks` appended inputs of `dim` each.
std::vector<int> score_columns(int blocks, int dim) {
  std::vector<int> columns;
  for (int b = 0; b < blocks; ++b) {
    for (int s = 0; s < SCORED_PDF_COUNT; ++s) columns.push_back(b * dim + s);
  }
  return columns;
}

struct Network {
  std::vector<std::string> config;
  std::vector<Affine> affines;
  std::vector<std::pair<std::string, int>> relus;  // name, dim
};

void add_node(Network& net, const std::string& component, const std::string& input) {
  net.config.push_back("component-node name=" + component + " component=" + component + " input=" + input);
}

Network chain_network() {
  Random random(WEIGHT_SEED);
  Network net;
  net.config = {"input-node name=input dim=" + std::to_string(FEATURE_DIM),
                "input-node name=ivector dim=" + std::to_string(IVECTOR_DIM)};

  // The current frame passes through unchanged in the first FEATURE_DIM outputs.
  Affine lda = random_affine("lda", LDA_DIM, LDA_DIM, {}, random, 3 * FEATURE_DIM);
  for (int r = 0; r < FEATURE_DIM; ++r) {
    std::fill_n(lda.weights.begin() + static_cast<std::ptrdiff_t>(r) * LDA_DIM, LDA_DIM, 0.0F);
    lda.weights[static_cast<std::size_t>(r) * LDA_DIM + FEATURE_DIM + r] = 1.0F;
    lda.bias[r] = 0.0F;
  }
  net.affines.push_back(std::move(lda));
  add_node(net, "lda", "Append(Offset(input,-1),input,Offset(input,1),ReplaceIndex(ivector,t,0))");

  const UnitScores scores = unit_scores();
  Affine tdnn1 = random_affine("tdnn1.affine", HIDDEN_DIM, LDA_DIM, {}, random);
  for (int r = 0; r < SCORED_PDF_COUNT; ++r) {
    std::fill_n(tdnn1.weights.begin() + static_cast<std::ptrdiff_t>(r) * LDA_DIM, LDA_DIM, 0.0F);
    for (int c = 0; c < FEATURE_DIM; ++c) {
      tdnn1.weights[static_cast<std::size_t>(r) * LDA_DIM + c] = static_cast<float>(scores.weights[r * FEATURE_DIM + c]);
    }
    tdnn1.bias[r] = static_cast<float>(scores.bias[r] + SCORE_OFFSET);
  }
  net.affines.push_back(std::move(tdnn1));
  add_node(net, "tdnn1.affine", "lda");
  net.relus.emplace_back("tdnn1.relu", HIDDEN_DIM);
  add_node(net, "tdnn1.relu", "tdnn1.affine");

  std::string previous = "tdnn1.relu";
  for (int layer = 2; layer < 2 + TDNNF_LAYERS; ++layer) {
    const std::string name = "tdnnf" + std::to_string(layer);
    const std::string stride = std::to_string(layer < 2 + NARROW_TDNNF_LAYERS ? 1 : 3);
    Affine linear = random_affine(name + ".linear", BOTTLENECK_DIM, 2 * HIDDEN_DIM, score_columns(2, HIDDEN_DIM), random);
    carry_scores(linear, HIDDEN_DIM, 0.0);
    std::fill(linear.bias.begin(), linear.bias.end(), 0.0F);
    net.affines.push_back(std::move(linear));
    add_node(net, name + ".linear", "Append(Offset(" + previous + ",-" + stride + ")," + previous + ")");

    Affine affine = random_affine(name + ".affine", HIDDEN_DIM, 2 * BOTTLENECK_DIM, score_columns(2, BOTTLENECK_DIM), random);
    carry_scores(affine, 0, 0.0);
    net.affines.push_back(std::move(affine));
    add_node(net, name + ".affine", "Append(" + name + ".linear,Offset(" + name + ".linear," + stride + "))");
    net.relus.emplace_back(name + ".relu", HIDDEN_DIM);
    add_node(net, name + ".relu", name + ".affine");
    previous = name + ".relu";
  }

  Affine prefinal_l = random_affine("prefinal-l", PREFINAL_DIM, HIDDEN_DIM, score_columns(1, HIDDEN_DIM), random);
  carry_scores(prefinal_l, 0, 0.0);
  std::fill(prefinal_l.bias.begin(), prefinal_l.bias.end(), 0.0F);
  net.affines.push_back(std::move(prefinal_l));
  add_node(net, "prefinal-l", previous);

  Affine prefinal_affine =
      random_affine("prefinal-chain.affine", HIDDEN_DIM, PREFINAL_DIM, score_columns(1, PREFINAL_DIM), random);
  carry_scores(prefinal_affine, 0, 0.0);
  net.affines.push_back(std::move(prefinal_affine));
  add_node(net, "prefinal-chain.affine", "prefinal-l");
  net.relus.emplace_back("prefinal-chain.relu", HIDDEN_DIM);
  add_node(net, "prefinal-chain.relu", "prefinal-chain.affine");

  Affine prefinal_linear =
      random_affine("prefinal-chain.linear", PREFINAL_DIM, HIDDEN_DIM, score_columns(1, HIDDEN_DIM), random);
  carry_scores(prefinal_linear, 0, 0.0);
  std::fill(prefinal_linear.bias.begin(), prefinal_linear.bias.end(), 0.0F);
  net.affines.push_back(std::move(prefinal_linear));
  add_node(net, "prefinal-chain.linear", "prefinal-chain.relu");

  Affine output = random_affine("output.affine", PDF_COUNT, PREFINAL_DIM, score_columns(1, PREFINAL_DIM), random);
  carry_scores(output, 0, -SCORE_OFFSET);
  net.affines.push_back(std::move(output));
  add_node(net, "output.affine", "prefinal-chain.linear");
  net.config.push_back("output-node name=output input=output.affine objective=linear");
  return net;
}

// Transition states, sorted as Kaldi sorts them: (phone, HMM state 0, pdf).
// Every phone has its own pdf first; the extra pdfs are context variants of
// the unit phones, round robin.
struct Tuple {
  int phone;
  int pdf;
  auto operator<=>(const Tuple&) const = default;
};

std::vector<Tuple> transition_tuples() {
  std::vector<Tuple> tuples;
  for (int phone = 1; phone <= PHONE_COUNT; ++phone) tuples.push_back({phone, pdf_of_phone(phone)});
  for (int pdf = SCORED_PDF_COUNT; pdf < PDF_COUNT; ++pdf) {
    tuples.push_back({2 + (pdf - SCORED_PDF_COUNT) % (PHONE_COUNT - 1), pdf});
  }
  std::sort(tuples.begin(), tuples.end());
  return tuples;
}

// Transition ids of a phone's own transition state: the self-loop is index 0, forward 1.
class TransitionIds {
 public:
  explicit TransitionIds(const std::vector<Tuple>& tuples) : state_of_(PHONE_COUNT + 1, 0) {
    for (std::size_t i = 0; i < tuples.size(); ++i) {
      if (tuples[i].pdf == pdf_of_phone(tuples[i].phone)) state_of_[tuples[i].phone] = static_cast<int>(i) + 1;
    }
  }
  int self_loop(int phone) const { return 2 * state_of_[phone] - 1; }
  int forward(int phone) const { return 2 * state_of_[phone]; }

 private:
  std::vector<int> state_of_;
};

void write_transition_model(KaldiBinary& out, const std::vector<Tuple>& tuples) {
  out.token("<TransitionModel>");
  out.token("<Topology>");
  std::vector<std::int32_t> phones;
  for (int phone = 1; phone <= PHONE_COUNT; ++phone) phones.push_back(phone);
  out.int_vector(phones);
  std::vector<std::int32_t> phone_to_entry(PHONE_COUNT + 1, 0);
  phone_to_entry[0] = -1;
  out.int_vector(phone_to_entry);
  out.int32(1);  // one topology entry: an emitting state with a self-loop, then the final state
  out.int32(2);
  out.int32(0);  // pdf class
  out.int32(2);
  out.int32(0);
  out.float64(0.5);
  out.int32(1);
  out.float64(0.5);
  out.int32(-1);  // the final state has no pdf and no transitions
  out.int32(0);
  out.token("</Topology>");
  out.token("<Triples>");
  out.int32(static_cast<std::int32_t>(tuples.size()));
  for (const auto& tuple : tuples) {
    out.int32(tuple.phone);
    out.int32(0);
    out.int32(tuple.pdf);
  }
  out.token("</Triples>");
  out.token("<LogProbs>");
  std::vector<float> log_probs(2 * tuples.size() + 1, static_cast<float>(std::log(0.5)));
  log_probs[0] = 0.0F;
  out.vector(std::span<const float>(log_probs));
  out.token("</LogProbs>");
  out.token("</TransitionModel>");
}

void write_network(KaldiBinary& out, const Network& net) {
  out.token("<Nnet3>");
  std::string config = "\n";
  for (const auto& line : net.config) config += line + '\n';
  out.text(config + '\n');
  out.token("<NumComponents>");
  out.int32(static_cast<std::int32_t>(net.affines.size() + net.relus.size()));
  for (const auto& layer : net.affines) {
    out.token("<ComponentName>");
    out.token(layer.name);
    out.token("<FixedAffineComponent>");
    out.token("<LinearParams>");
    out.matrix(layer.rows, layer.cols, std::span<const float>(layer.weights));
    out.token("<BiasParams>");
    out.vector(std::span<const float>(layer.bias));
    out.token("</FixedAffineComponent>");
  }
  for (const auto& [name, dim] : net.relus) {
    out.token("<ComponentName>");
    out.token(name);
    out.token("<RectifiedLinearComponent>");
    out.token("<Dim>");
    out.int32(dim);
    out.token("<ValueAvg>");
    out.vector(std::span<const float>());
    out.token("<DerivAvg>");
    out.vector(std::span<const float>());
    out.token("<Count>");
    out.float64(0.0);
    out.token("</RectifiedLinearComponent>");
  }
  out.token("</Nnet3>");
  out.token("<LeftContext>");
  out.int32(0);
  out.token("<RightContext>");
  out.int32(0);
  out.token("<Priors>");
  out.vector(std::span<const float>());
}

// ---- i-vector extractor ----

std::vector<double> random_values(std::size_t count, double scale, Random& random) {
  std::vector<double> values(count);
  for (auto& value : values) value = scale * random.gaussian();
  return values;
}

std::vector<float> as_float(const std::vector<double>& values) { return {values.begin(), values.end()}; }

void write_ivector_extractor(const fs::path& dir) {
  Random random(WEIGHT_SEED + 1);
  const int spliced = FEATURE_DIM * (2 * IVECTOR_SPLICE + 1);
  KaldiBinary lda;
  lda.matrix(FEATURE_DIM, spliced,
             std::span<const float>(as_float(random_values(std::size_t{FEATURE_DIM} * spliced, 1.0 / std::sqrt(spliced), random))));
  write_file(dir / "final.mat", lda.bytes());

  // Zero mean and unit variance over 1000 frames.
  constexpr double FRAMES = 1000.0;
  std::vector<double> stats(2 * (FEATURE_DIM + 1), 0.0);
  stats[FEATURE_DIM] = FRAMES;
  for (int d = 0; d < FEATURE_DIM; ++d) stats[FEATURE_DIM + 1 + d] = FRAMES;
  KaldiBinary cmvn;
  cmvn.matrix(2, FEATURE_DIM + 1, std::span<const double>(stats));
  write_file(dir / "global_cmvn.stats", cmvn.bytes());

  const std::vector<double> means = random_values(std::size_t{UBM_GAUSSIANS} * FEATURE_DIM, 1.0, random);
  const std::vector<float> weights(UBM_GAUSSIANS, 1.0F / UBM_GAUSSIANS);
  const std::vector<float> inverse_variances(std::size_t{UBM_GAUSSIANS} * FEATURE_DIM, 1.0F);
  KaldiBinary ubm;
  ubm.token("<DiagGMM>");
  ubm.token("<WEIGHTS>");
  ubm.vector(std::span<const float>(weights));
  ubm.token("<MEANS_INVVARS>");
  ubm.matrix(UBM_GAUSSIANS, FEATURE_DIM, std::span<const float>(as_float(means)));
  ubm.token("<INV_VARS>");
  ubm.matrix(UBM_GAUSSIANS, FEATURE_DIM, std::span<const float>(inverse_variances));
  ubm.token("</DiagGMM>");
  write_file(dir / "final.dubm", ubm.bytes());

  // Each Gaussian's projection: the first column times the prior offset gives its mean.
  KaldiBinary extractor;
  extractor.token("<IvectorExtractor>");
  extractor.token("<w>");
  extractor.matrix(0, 0, std::span<const double>());
  extractor.token("<w_vec>");
  extractor.vector(std::span<const double>(std::vector<double>(UBM_GAUSSIANS, 1.0 / UBM_GAUSSIANS)));
  extractor.token("<M>");
  extractor.int32(UBM_GAUSSIANS);
  for (int g = 0; g < UBM_GAUSSIANS; ++g) {
    std::vector<double> projection = random_values(std::size_t{FEATURE_DIM} * IVECTOR_DIM, 0.1, random);
    for (int d = 0; d < FEATURE_DIM; ++d) projection[d * IVECTOR_DIM] = means[g * FEATURE_DIM + d] / IVECTOR_PRIOR_OFFSET;
    extractor.matrix(FEATURE_DIM, IVECTOR_DIM, std::span<const double>(projection));
  }
  extractor.token("<SigmaInv>");
  std::vector<double> identity(FEATURE_DIM * (FEATURE_DIM + 1) / 2, 0.0);
  for (int d = 0, at = 0; d < FEATURE_DIM; at += d + 2, ++d) identity[at] = 1.0;
  for (int g = 0; g < UBM_GAUSSIANS; ++g) extractor.packed(FEATURE_DIM, std::span<const double>(identity));
  extractor.token("<IvectorOffset>");
  extractor.float64(IVECTOR_PRIOR_OFFSET);
  extractor.token("</IvectorExtractor>");
  write_file(dir / "final.ie", extractor.bytes());

  write_file(dir / "splice.conf",
             "--left-context=" + std::to_string(IVECTOR_SPLICE) + "\n--right-context=" + std::to_string(IVECTOR_SPLICE) + "\n");
  write_file(dir / "online_cmvn.conf", "# online CMVN of the i-vector features: the defaults\n");
}

// ---- words and graph ----

struct Word {
  std::string spelling;
  std::vector<int> units;
  float cost;
};

// Whether `units` is the units of one or more lexicon words in a row, which
// joined or cut-off speech could match.
bool made_of_words(const std::vector<int>& units, const std::set<std::vector<int>>& words) {
  std::vector<bool> reachable(units.size() + 1, false);
  reachable[0] = true;
  for (std::size_t end = 1; end <= units.size(); ++end) {
    for (std::size_t start = 0; start < end && !reachable[end]; ++start) {
      reachable[end] = reachable[start] && words.contains(std::vector<int>(units.begin() + start, units.begin() + end));
    }
  }
  return reachable.back();
}

// The index-th unit sequence of `length` units without a unit twice in a row:
// a unit held across two phones would let a filler match a shorter word.
std::vector<int> filler_units(std::size_t index, std::size_t length) {
  std::vector<int> units(length);
  for (std::size_t i = length; i-- > 1;) {
    units[i] = static_cast<int>(index % (UNIT_COUNT - 1));
    index /= UNIT_COUNT - 1;
  }
  units[0] = static_cast<int>(index % UNIT_COUNT);
  for (std::size_t i = 1; i < length; ++i) units[i] = (units[i - 1] + 1 + units[i]) % UNIT_COUNT;
  return units;
}

std::vector<Word> vocabulary(Lexicon kind) {
  std::vector<Word> words;
  std::set<std::vector<int>> lexicon_units;
  std::set<std::string> spellings;
  for (const auto& entry : lexicon(kind)) {
    words.push_back({std::string(entry.word), entry.units, WORD_COST});
    lexicon_units.insert(entry.units);
    spellings.insert(std::string(entry.word));
  }
  // Every sequence of the shorter lengths, then evenly spread ones of the longest.
  std::size_t remaining = WORD_COUNT - words.size();
  for (std::size_t length = FILLER_MIN_UNITS; length <= FILLER_MAX_UNITS && remaining > 0; ++length) {
    std::size_t count = UNIT_COUNT;
    for (std::size_t i = 1; i < length; ++i) count *= UNIT_COUNT - 1;
    const std::size_t step = length == FILLER_MAX_UNITS ? std::max<std::size_t>(1, count / remaining) : 1;
    for (std::size_t index = 0; index < count && remaining > 0; index += step) {
      std::vector<int> units = filler_units(index, length);
      if (made_of_words(units, lexicon_units)) continue;
      std::string spelling;
      for (int unit : units) spelling += FILLER_SYLLABLES[unit];
      if (!spellings.insert(spelling).second) throw std::logic_error("filler spelled like a word: " + spelling);
      words.push_back({std::move(spelling), std::move(units), FILLER_COST});
      --remaining;
    }
  }
  return words;
}

// The lexicon as a prefix tree: one state per phone prefix, with its self-loop;
// a word's last phone is entered with the word label into a state shared by
// every word ending in that phone. The start, the silence state and those end
// states are where words may begin, and are final.
std::vector<FstState> lexicon_graph(const std::vector<Word>& words, const TransitionIds& ids) {
  constexpr int START = 0;
  constexpr int SILENCE = 1;
  std::vector<FstState> states(2);
  states[SILENCE].arcs.push_back({ids.self_loop(SILENCE_PHONE), 0, 0.0F, SILENCE});
  std::map<std::pair<int, int>, int> prefix_state;  // (state, phone) -> state; state -1 is "any word start"
  std::map<int, int> end_state;                     // phone -> state
  std::vector<FstArc> word_starts;
  auto add_state = [&](int phone) {
    states.emplace_back();
    int state = static_cast<int>(states.size()) - 1;
    states[state].arcs.push_back({ids.self_loop(phone), 0, 0.0F, state});
    return state;
  };
  auto arcs_from = [&](int state) -> std::vector<FstArc>& { return state < 0 ? word_starts : states[state].arcs; };

  for (std::size_t w = 0; w < words.size(); ++w) {
    const auto& units = words[w].units;
    int at = -1;
    for (std::size_t i = 0; i + 1 < units.size(); ++i) {
      const int phone = phone_of(units[i], position_in(i, units.size()));
      auto [found, added] = prefix_state.try_emplace({at, phone}, 0);
      if (added) {
        found->second = add_state(phone);
        arcs_from(at).push_back({ids.forward(phone), 0, 0.0F, found->second});
      }
      at = found->second;
    }
    const int last = phone_of(units.back(), position_in(units.size() - 1, units.size()));
    auto [end, added] = end_state.try_emplace(last, 0);
    if (added) end->second = add_state(last);
    arcs_from(at).push_back({ids.forward(last), static_cast<std::int32_t>(w + 1), 0.0F, end->second});
  }

  std::vector<int> exits = {START, SILENCE};
  for (const auto& [phone, state] : end_state) exits.push_back(state);
  for (int state : exits) {
    states[state].final = true;
    states[state].arcs.push_back({ids.forward(SILENCE_PHONE), 0, 0.0F, SILENCE});
    states[state].arcs.insert(states[state].arcs.end(), word_starts.begin(), word_starts.end());
  }
  return states;
}

std::string grammar_text(const std::vector<Word>& words) {
  std::string text;
  for (const auto& word : words) text += "0 0 " + word.spelling + ' ' + word.spelling + ' ' + number(word.cost) + '\n';
  return text + "0 0\n";
}

// The label pairs (old new, one a line) that fstconvert saved when it renumbered
// the look-ahead graph's word labels.
std::map<int, int> read_label_pairs(const fs::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::map<int, int> pairs;
  int from = 0;
  int to = 0;
  while (in >> from >> to) pairs[from] = to;
  return pairs;
}

// The word symbols under HCLr's renumbered labels (word w was label w + 1 before
// the conversion), as Kaldi's look-ahead recipe renumbers words.txt for an n-gram
// grammar: the grammar's labels on both sides and its symbol table then agree
// with HCLr, so a grammar that libvosk builds at run time from these symbols
// (vosk_recognizer_new_grm) reaches the right words.
std::string relabelled_word_symbols(const std::vector<Word>& words, const std::map<int, int>& pairs) {
  std::string out = "<eps> 0\n";
  std::set<int> used;
  for (std::size_t w = 0; w < words.size(); ++w) {
    const int label = static_cast<int>(w + 1);
    const auto found = pairs.find(label);
    const int renumbered = found == pairs.end() ? label : found->second;
    if (renumbered <= 0 || !used.insert(renumbered).second) {
      throw std::logic_error("look-ahead relabelling is not a renumbering of the words at " + words[w].spelling);
    }
    out += words[w].spelling + ' ' + std::to_string(renumbered) + '\n';
  }
  return out;
}

// Runs an OpenFst tool; its error output goes into the exception when it fails.
void run_tool(const std::vector<std::string>& args, const fs::path& error_file, const std::string& preload = "") {
  std::optional<int> status;
  try {
    std::vector<std::string> env;
    if (!preload.empty()) env.push_back("LD_PRELOAD=" + preload);
    tools::ChildProcess tool(args, env, error_file.string());
    status = tool.wait_exit(TOOL_SECONDS);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("Cannot run " + args[0] + " (OpenFst's tools, Debian's libfst-tools)");
  }
  if (status == 0) return;
  std::ifstream error(error_file);
  std::string cause((std::istreambuf_iterator<char>(error)), std::istreambuf_iterator<char>());
  if (!status) cause = "no end after " + std::to_string(TOOL_SECONDS) + " s; " + cause;
  throw std::runtime_error(args[0] + " failed: " + cause.substr(0, 600));
}

// Removes the graph's intermediate files however the build ends.
class WorkFolder {
 public:
  explicit WorkFolder(fs::path path) : path_(std::move(path)) { fs::create_directories(path_); }
  ~WorkFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

void write_graph(const fs::path& graph, const std::vector<Word>& words, const TransitionIds& ids) {
  const WorkFolder work(graph / ".build");
  const fs::path errors = work / "errors.txt";
  const std::string lexicon_fst = (work / "HCL.fst").string();
  const std::string sorted_fst = (work / "HCL.sorted.fst").string();
  const std::string relabel = (work / "relabel").string();
  write_file(lexicon_fst, binary_fst(lexicon_graph(words, ids)));
  run_tool({"fstarcsort", "--sort_type=olabel", lexicon_fst, sorted_fst}, errors);
  // Debian's fstconvert finds the look-ahead types only with their library loaded.
  run_tool({"fstconvert", "--fst_type=olabel_lookahead", "--save_relabel_opairs=" + relabel, sorted_fst,
            (graph / "HCLr.fst").string()},
           errors, FST_LOOKAHEAD_LIBRARY);

  const std::string symbols = (work / "words.txt").string();
  const std::string grammar = (work / "G.txt").string();
  write_file(symbols, relabelled_word_symbols(words, read_label_pairs(relabel)));
  write_file(grammar, grammar_text(words));
  const std::string compiled = (work / "G.fst").string();
  const std::string sorted_grammar = (work / "G.sorted.fst").string();
  run_tool({"fstcompile", "--isymbols=" + symbols, "--osymbols=" + symbols, "--keep_isymbols", "--keep_osymbols",
            grammar, compiled},
           errors);
  run_tool({"fstarcsort", "--sort_type=ilabel", compiled, sorted_grammar}, errors);
  run_tool({"fstconvert", "--fst_type=const", sorted_grammar, (graph / "Gr.fst").string()}, errors);
}

}  // namespace

void write_real_scale_model(const fs::path& dir, const ModelOptions& options) {
  write_file(dir / "conf" / "mfcc.conf", mfcc_conf());
  write_file(dir / "conf" / "model.conf", model_conf(options));

  const std::vector<Tuple> tuples = transition_tuples();
  KaldiBinary model;
  write_transition_model(model, tuples);
  write_network(model, chain_network());
  write_file(dir / "am" / "final.mdl", model.bytes());

  write_ivector_extractor(dir / "ivector");

  // No disambiguation symbols: every pronunciation is unique and the grammar has no back-off arcs.
  write_file(dir / "graph" / "disambig_tid.int", "");
  write_file(dir / "graph" / "phones" / "word_boundary.int", word_boundaries());
  write_graph(dir / "graph", vocabulary(options.lexicon), TransitionIds(tuples));
}

}  // namespace voice::synthetic
