/*
 * Builds the tiny model as strings and writes them out as the directory libvosk loads, or hands
 * the job to the real-scale writer. The transition model and the network are Kaldi text joined in
 * one file, while the decoding graph is an OpenFst binary. The pieces agree only through shared
 * numbering: graph arcs carry the transition ids that the transition model implies, its triples
 * name the network's output rows, and word labels follow lexicon order in both the graph and
 * words.txt. A change to one numbering has to be made on both sides.
 */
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
#include "tools/synthetic_speech/model_parts.h"
#include "tools/synthetic_speech/synthetic_speech.h"

namespace voice::synthetic {
namespace {

// One emitting state per phone: its transition ids are the self-loop and the forward one.
constexpr int self_loop_id(int phone) { return 2 * phone - 1; }
// Phone 3 has ids 5 and 6. This holds only while transition_model lists the self-loop first and
// writes one triple per phone, in phone order.
constexpr int forward_id(int phone) { return 2 * phone; }

std::string transition_model() {
  std::ostringstream out;
  out << "<TransitionModel> <Topology> <TopologyEntry> <ForPhones>";
  for (int phone = 1; phone <= PHONE_COUNT; ++phone) out << ' ' << phone;
  out << " </ForPhones> <State> 0 <PdfClass> 0 <Transition> 0 0.5 <Transition> 1 0.5 </State>"
         " <State> 1 </State> </TopologyEntry> </Topology> <Triples> "
      << PHONE_COUNT << '\n';
  // Each line is phone, HMM state, pdf. Phones 2 to 5 are the four positions of unit 0 and all get
  // pdf 1; phone 6 starts unit 1 with pdf 2.
  for (int phone = 1; phone <= PHONE_COUNT; ++phone) {
    out << phone << " 0 " << pdf_of_phone(phone) << '\n';
  }
  // Transition ids start at 1, so a 0 fills index 0 ahead of the two values per phone.
  out << "</Triples> <LogProbs> [ 0";
  std::string half = number(std::log(0.5));
  for (int i = 0; i < 2 * PHONE_COUNT; ++i) out << ' ' << half;
  out << " ] </LogProbs> </TransitionModel>\n";
  return out.str();
}

// One matrix row per pdf, in the order pdf_of_phone numbers them. The log-softmax takes the same
// amount off every pdf in a frame, so the differences between scores survive. The input dim of 40
// has to equal MEL_BINS, the length of each row.
std::string acoustic_network() {
  const UnitScores scores = unit_scores();
  std::ostringstream out;
  out << "<Nnet3> \n"
         "input-node name=input dim=40\n"
         "component-node name=affine component=affine input=input\n"
         "component-node name=log-softmax component=log-softmax input=affine\n"
         "output-node name=output input=log-softmax objective=linear\n"
         "\n"
         "<NumComponents> 2\n"
         "<ComponentName> affine <FixedAffineComponent> <LinearParams> [\n";
  for (int pdf = 0; pdf < SCORED_PDF_COUNT; ++pdf) {
    for (int k = 0; k < MEL_BINS; ++k) out << ' ' << number(scores.weights[pdf * MEL_BINS + k]);
    out << '\n';
  }
  out << " ]\n<BiasParams> [";
  for (double value : scores.bias) out << ' ' << number(value);
  out << " ]\n</FixedAffineComponent>\n"
         "<ComponentName> log-softmax <LogSoftmaxComponent> <Dim> "
      << SCORED_PDF_COUNT
      << " <ValueAvg> [ ] <DerivAvg> [ ] <Count> 0 </LogSoftmaxComponent>\n"
         "</Nnet3> <LeftContext> 0 <RightContext> 0 <Priors> [ ]\n";
  return out.str();
}

// Epsilon-free HCLG: the start state, a silence state and one state per unit of
// every word. Each phone is entered by its forward transition and then loops,
// which is the order Kaldi's word alignment expects of reordered graphs.
std::vector<FstState> decoding_graph(Lexicon kind) {
  const auto& words = lexicon(kind);
  // States 0 and 1 are the start and silence, so words begin at 2: "сад" (units 0, 1, 5) takes
  // states 2, 3, 4 with phones 2, 8, 23.
  std::vector<FstState> states(2);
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
        // State here + 1 does not exist yet; the next pass appends it.
        states[here].arcs.push_back({forward_id(next_phone), 0, 0.0F, here + 1});
      }
    }
    word_ends.push_back(static_cast<int>(states.size()) - 1);
  }

  // A word may begin, and an utterance may end, at the start, in silence or after a complete word,
  // never inside one.
  std::vector<int> exits = {0, 1};
  exits.insert(exits.end(), word_ends.begin(), word_ends.end());
  states[1].arcs.push_back({self_loop_id(SILENCE_PHONE), 0, 0.0F, 1});
  for (int from : exits) {
    states[from].final = true;
    states[from].arcs.push_back({forward_id(SILENCE_PHONE), 0, 0.0F, 1});
    for (std::size_t w = 0; w < words.size(); ++w) {
      int phone = phone_of(words[w].units[0], position_in(0, words[w].units.size()));
      // Label 0 is epsilon, so word w gets w + 1, as in word_symbols. The cost is paid once, on
      // entry.
      states[from].arcs.push_back({forward_id(phone), static_cast<std::int32_t>(w + 1), WORD_COST, first_state[w]});
    }
  }
  return states;
}

}  // namespace

void write_model(const std::filesystem::path& dir, const ModelOptions& options) {
  if (options.real_scale) {
    write_real_scale_model(dir, options);
    return;
  }
  write_file(dir / "conf" / "mfcc.conf", mfcc_conf());
  write_file(dir / "conf" / "model.conf", model_conf(options));
  write_file(dir / "am" / "final.mdl", transition_model() + acoustic_network());
  write_file(dir / "graph" / "HCLG.fst", binary_fst(decoding_graph(options.lexicon)));
  // Must list the same lexicon as the graph above, or decoded labels would name other words.
  write_file(dir / "graph" / "words.txt", word_symbols(lexicon_words(options.lexicon)));
  write_file(dir / "graph" / "phones" / "word_boundary.int", word_boundaries());
}

}  // namespace voice::synthetic
