// speech-fuzzer: hunts lost, late and invented spell words. Renders random
// synthetic speech, edits the audio as careful testers do, decodes it through
// SpellRecognizer on the real libvosk and judges every report; each fault is
// printed with the one command that runs its case again.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/speech_fuzzer/case_maker.h"
#include "tools/speech_fuzzer/case_run.h"

namespace {

namespace fs = std::filesystem;
using namespace voice::fuzz;

// Follows Linux's /proc/self/exe link to the running binary, so the default model folder does not
// depend on the working directory. The error_code form does not throw on a failed lookup: the
// result is then an empty path, whose parent is empty too, and the default folder becomes relative
// to the working directory.
fs::path own_program() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : path;
}

// Known faulty scripts: per line a seed and how many faults its script has;
// the rest of a line, and lines that start with #, are comments.
std::map<std::uint64_t, std::size_t> read_known(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::map<std::uint64_t, std::size_t> known;
  std::string line;
  // The count goes up for skipped lines too, so the number in the error message is the line's
  // place in the file.
  for (int number = 1; std::getline(in, line); ++number) {
    std::istringstream fields(line);
    std::string seed;
    std::string faults;
    // A blank line yields no first field and is skipped like a comment.
    if (!(fields >> seed) || seed.starts_with('#')) continue;
    // Digits only, because std::stoull would accept a minus sign and wrap the value round. At most
    // 18 of them, so the largest, 10^18 - 1, fits 64 bits and the conversion below cannot go out
    // of range.
    auto whole = [](const std::string& text) {
      return !text.empty() && text.size() < 19 && text.find_first_not_of("0123456789") == std::string::npos;
    };
    // Both fields must stand alone between spaces: "12 3 some note" allows seed 12 three faults,
    // while "12" and "12 3#note" stop the program with this error.
    if (!(fields >> faults) || !whole(seed) || !whole(faults)) {
      throw std::runtime_error(path.string() + ":" + std::to_string(number) + ": not a seed and a fault count: " + line);
    }
    // If a seed is listed twice, the later line wins.
    known[std::stoull(seed)] = std::stoull(faults);
  }
  return known;
}

void explain(const SpeechCase& speech_case, const CaseRun& run, std::ostream& out) {
  out << "case: " << reproduce_command(speech_case) << '\n';
  for (const SpokenSpell& w : run.speech.spell_words) {
    out << "  spoken   " << w.word << " " << w.start_ms << "-" << w.end_ms << " ms, " << to_text(w.state) << '\n';
  }
  for (const Report& r : run.reports) {
    out << "  reported " << r.word << " at " << r.at_ms << " ms by " << r.source;
    if (r.timed()) out << ", word " << *r.start_ms << "-" << *r.end_ms << " ms";
    out << '\n';
  }
  // Only refused results are printed here, so a word that was recognized but turned down can be
  // told from one that never came.
  for (const voice::SpellResult& r : run.results) {
    if (!r.accepted) out << "  rejected \"" << r.text << "\"\n";
  }
  for (const Fault& f : run.misheard) out << "  misheard by the decoder, " << to_text(f.kind) << ": " << f.detail << '\n';
  for (const Fault& f : run.faults) out << "  FAULT " << to_text(f.kind) << ": " << f.detail << '\n';
  if (run.faults.empty()) out << "  no fault\n";
}

// Sums over the scripts of one campaign. The maps are keyed by text, so their entries print in
// alphabetical order and a kind that never occurred is left out instead of shown as 0.
struct Tally {
  int runs = 0;
  double audio_s = 0.0;
  int spell_words = 0;
  std::map<std::string, int> words_by_state;
  std::map<std::string, int> edits_by_kind;
  std::map<std::string, int> runs_by_model;
  std::map<std::string, int> faults_by_kind;
  std::map<std::string, int> misheard_by_kind;
  int failed_runs = 0;

  void add(const SpeechCase& speech_case, const CaseRun& run) {
    ++runs;
    audio_s += run.audio_ms / 1000.0;
    ++runs_by_model[to_text(speech_case.model)];
    spell_words += static_cast<int>(run.speech.spell_words.size());
    for (const SpokenSpell& w : run.speech.spell_words) ++words_by_state[to_text(w.state)];
    // These counts are of edits, not scripts: a script with two edits adds two, and an unedited
    // one adds a single "none", so the sum may exceed the number of runs.
    if (speech_case.edits.empty()) ++edits_by_kind["none"];
    for (const AudioEdit& e : speech_case.edits) {
      const std::string text = to_text(e);
      // Cuts the text form at its colon, so "zero:1300-1312" and "zero:40-90" both count as
      // "zero".
      ++edits_by_kind[text.substr(0, text.find(':'))];
    }
    for (const Fault& f : run.faults) ++faults_by_kind[to_text(f.kind)];
    for (const Fault& f : run.misheard) ++misheard_by_kind[to_text(f.kind)];
    // Counts scripts, not faults: three faults in one script add one here. Misheard words alone do
    // not make a script fail.
    if (!run.faults.empty()) ++failed_runs;
  }

  void print(std::ostream& out, double seconds) const {
    out << "speech-fuzzer: " << runs << " scripts, " << static_cast<long long>(audio_s) << " s of speech, " << spell_words
        << " spell words in " << static_cast<long long>(seconds) << " s\n";
    auto line = [&](const char* name, const std::map<std::string, int>& counts) {
      out << "  " << name << ":";
      for (const auto& [key, count] : counts) out << " " << key << " " << count << ";";
      out << '\n';
    };
    line("models", runs_by_model);
    line("spell words", words_by_state);
    line("edits", edits_by_kind);
    line("misheard by the decoder (its final held them too, not faults)", misheard_by_kind);
    line("faults", faults_by_kind);
    out << "speech-fuzzer: " << failed_runs << " of " << runs << " scripts with a fault\n";
  }
};

// The delay from each clearly spoken spell word's end to its report, over
// `scripts` unedited random scripts for each model kind; with `verbose`, each
// word later than MAX_DELAY_MS with the command that runs its script.
int print_latency(ModelShelf& models, std::uint64_t seed, int scripts, bool real_scale, bool verbose) {
  std::cout << "speech-fuzzer latency: " << scripts << " unedited scripts per model from seed " << seed
            << "; delay from a word's end to its report, ms\n";
  for (bool large : {false, true}) {
    // Skips all four real-scale kinds when they were not asked for, leaving four kinds to measure.
    if (large && !real_scale) continue;
    for (auto lexicon : {voice::synthetic::Lexicon::plain, voice::synthetic::Lexicon::confusable}) {
      for (bool follow : {false, true}) {
        const ModelKind kind{lexicon, follow, large};
        std::vector<double> delays;
        int lost = 0, wrong = 0;
        for (int n = 0; n < scripts; ++n) {
          // The seeds start again for each model kind, so every kind is measured over the same
          // range, seed to seed + scripts - 1.
          SpeechCase speech_case = random_case(kind, seed + static_cast<std::uint64_t>(n));
          // Must come before the run: the delays are then of unedited audio, and the printed
          // command carries no edits either.
          speech_case.edits.clear();
          const CaseRun run = run_case(speech_case, models);
          // Lost and late faults are left out because they show elsewhere: lost words are counted
          // below from reported_at, and late ones lie in the delays.
          wrong += static_cast<int>(std::count_if(run.faults.begin(), run.faults.end(), [](const Fault& f) {
            return f.kind == FaultKind::unsaid || f.kind == FaultKind::doubled || f.kind == FaultKind::changed;
          }));
          // reported_at runs parallel to spell_words, so one index serves both.
          for (std::size_t i = 0; i < run.speech.spell_words.size(); ++i) {
            if (run.speech.spell_words[i].state != WordState::clear) continue;
            if (!run.reported_at[i]) {
              ++lost;
              if (verbose) {
                std::cout << "  " << run.speech.spell_words[i].word << " lost, " << run.speech.spell_words[i].start_ms
                          << "-" << run.speech.spell_words[i].end_ms << ": " << reproduce_command(speech_case) << '\n';
              }
            } else {
              // Negative when the report came before the word's end.
              delays.push_back(*run.reported_at[i] - run.speech.spell_words[i].end_ms);
              // Here back() is the delay just added; only after the sort below is it the largest.
              if (verbose && delays.back() > MAX_DELAY_MS) {
                std::cout << "  " << run.speech.spell_words[i].word << " +" << delays.back() << " ms after "
                          << run.speech.spell_words[i].end_ms << ": " << reproduce_command(speech_case) << '\n';
              }
            }
          }
        }
        std::sort(delays.begin(), delays.end());
        // Picks from the sorted delays by rounding the index down: with 200 delays, p90 is 0.9 *
        // 199 = 179.1, so index 179. The empty check comes first because size() - 1 would wrap
        // round at zero.
        auto at = [&](double share) {
          return delays.empty() ? 0.0 : delays[static_cast<std::size_t>(share * static_cast<double>(delays.size() - 1))];
        };
        std::cout << "  " << to_text(kind) << ": " << delays.size() << " words, p50 " << at(0.5) << ", p90 " << at(0.9)
                  << ", p99 " << at(0.99) << ", max " << (delays.empty() ? 0.0 : delays.back()) << ", lost " << lost
                  << ", wrong " << wrong << std::endl;
      }
    }
  }
  // A measurement, not a test: lost, late or wrong words do not change the exit status.
  return 0;
}

// Takes its three draws in a fixed order, whatever the share, so changing the share leaves the
// lexicons and follow settings of a campaign as they were. The model a script gets therefore
// depends on the campaign's first seed and the script's place in it, not on the script's own seed
// alone. A share of 0 never picks the real-scale model, as no draw is below 0.
ModelKind random_model(std::mt19937_64& random, double real_scale_share) {
  std::uniform_real_distribution<double> share(0.0, 1.0);
  ModelKind kind;
  kind.lexicon = share(random) < 0.5 ? voice::synthetic::Lexicon::plain : voice::synthetic::Lexicon::confusable;
  kind.follow_partials = share(random) < 0.5;
  kind.real_scale = share(random) < real_scale_share;
  return kind;
}

}  // namespace

// Runs one of three modes: a single script if --script is given, else the latency measurement,
// else a campaign. Exit status 0 means passed, 1 means faults were found, and 2 means an exception
// ended the run, so a script calling this can tell a bad setup from a fault.
int main(int argc, char** argv) {
  CLI::App app{"Hunts lost, late and invented spell words in edited synthetic speech"};
  int runs = 0;
  double minutes = 0.0;
  std::uint64_t seed = 0;
  double real_scale_share = 0.1;
  std::string models_dir;
  std::string model_text;
  std::string script;
  std::vector<std::string> edit_texts;
  bool verbose = false;
  bool trace = false;
  int latency_scripts = 0;
  std::string known_path;
  app.add_option("--runs", runs, "Scripts to run (default: 200, or as many as --minutes allows)");
  app.add_option("--minutes", minutes, "Run for this long");
  app.add_option("--seed", seed, "First seed of a campaign; the renderer's seed of a single --script (default: random, 1)");
  app.add_option("--real-scale-share", real_scale_share, "Share of scripts decoded with the real-scale model")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--models", models_dir, "Folder for the synthetic models (default: speech-fuzzer-models beside the program)");
  app.add_option("--model", model_text, "With --script: plain or confusable, then +follow, +real-scale");
  app.add_option("--script", script, "Decode this one script and explain it");
  app.add_option("--edit", edit_texts, "With --script: zero:FROM-TO, gate:MARGIN, release:AT (ms)");
  app.add_flag("--verbose", verbose,
               "Explain every script, not only those with a fault; with --latency, name each word lost or over 1 s late");
  app.add_flag("--trace", trace, "With --script: every answer of the decoders, with the file time it came after");
  app.add_option("--latency", latency_scripts,
                 "Instead of hunting: the delay of every clearly spoken spell word in this many unedited "
                 "scripts per model (the real-scale ones too with --real-scale-share above 0)");
  app.add_option("--known", known_path,
                 "A campaign passes when no script has more faults than this file allows it (per line a seed and "
                 "a fault count, # comments); scripts with fewer are named")
      ->check(CLI::ExistingFile);
  // Returns from main by itself on --help or bad arguments, before any model folder is touched.
  CLI11_PARSE(app, argc, argv);

  try {
    const fs::path program = own_program();
    const fs::path shelf_dir = models_dir.empty() ? program.parent_path() / "speech-fuzzer-models" : fs::path(models_dir);
    ModelShelf models(shelf_dir, program);

    if (!script.empty()) {
      // Seed 0 stands for "not given" and becomes 1, the default of SpeechCase; an explicit --seed
      // 0 does the same.
      SpeechCase one{model_text.empty() ? ModelKind{} : parse_model_kind(model_text), script, seed == 0 ? 1 : seed, {}};
      // Edits keep their order on the command line.
      for (const std::string& text : edit_texts) one.edits.push_back(parse_edit(text));
      const CaseRun run = run_case(one, models, MAX_DELAY_MS, trace ? &std::cout : nullptr);
      explain(one, run, std::cout);
      return run.faults.empty() ? 0 : 1;
    }

    // Only whether the share is above 0 matters here, so its default of 0.1 includes the
    // real-scale models; --real-scale-share 0 leaves them out.
    if (latency_scripts > 0) return print_latency(models, seed == 0 ? 1 : seed, latency_scripts, real_scale_share > 0.0, verbose);
    // Setting the lowest bit keeps a drawn seed from being 0, the mark for "not given": a draw of
    // 6 becomes 7.
    if (seed == 0) seed = std::random_device{}() | 1ULL;
    // With --minutes alone, runs stays 0, which the loop below reads as no limit on scripts.
    if (runs == 0 && minutes == 0.0) runs = 200;
    std::mt19937_64 random(seed);
    Tally tally;
    const auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    // Read before the first script, so a malformed file ends the program at once and not after a
    // long campaign.
    const std::map<std::uint64_t, std::size_t> known =
        known_path.empty() ? std::map<std::uint64_t, std::size_t>{} : read_known(known_path);
    std::set<std::uint64_t> new_faults;
    std::set<std::uint64_t> fewer_faults;
    std::cout << "speech-fuzzer: seeds from " << seed << '\n';
    for (std::uint64_t n = 0;; ++n) {
      // Both limits are checked between scripts and the first one reached ends the campaign; a
      // script under way is finished, so the time may run over.
      if (runs > 0 && tally.runs >= runs) break;
      if (minutes > 0.0 && elapsed() >= minutes * 60.0) break;
      const SpeechCase speech_case = random_case(random_model(random, real_scale_share), seed + n);
      const CaseRun run = run_case(speech_case, models);
      tally.add(speech_case, run);
      const auto was = known.find(speech_case.seed);
      // A seed that is not listed is allowed no fault. With 2 allowed, 3 faults are new, 1 is
      // fewer, and exactly 2 is neither.
      const std::size_t allowed = was != known.end() ? was->second : 0;
      if (run.faults.size() > allowed) new_faults.insert(speech_case.seed);
      if (run.faults.size() < allowed) fewer_faults.insert(speech_case.seed);
      // Known faults are explained too; the list affects the exit status, not this output.
      if (verbose || !run.faults.empty()) explain(speech_case, run, std::cout);
      std::cout << std::flush;
    }
    tally.print(std::cout, elapsed());
    // Without a list of known faults, one faulty script is enough to fail the campaign.
    if (known_path.empty()) return tally.failed_runs == 0 ? 0 : 1;
    // Only a hint, which does not fail the campaign. Listed seeds that this campaign did not run
    // are not mentioned.
    for (const std::uint64_t s : fewer_faults) {
      std::cout << "speech-fuzzer: seed " << s << " has fewer faults than " << known_path << " says: lower it there\n";
    }
    for (const std::uint64_t s : new_faults) std::cout << "speech-fuzzer: seed " << s << " has a new fault\n";
    return new_faults.empty() ? 0 : 1;
  } catch (const std::exception& error) {
    std::cerr << "speech-fuzzer: " << error.what() << '\n';
    return 2;
  }
}
