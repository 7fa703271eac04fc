// synthetic-speech model DIR [--follow-partials] [--confusable] [--real-scale]
// synthetic-speech wav OUT.wav "SCRIPT" [--seed N] [--confusable]   (also writes OUT.wav.truth.json)
#include <exception>
#include <iostream>

#include <CLI/CLI.hpp>

#include "tools/synthetic_speech/synthetic_speech.h"

int main(int argc, char** argv) {
  namespace synthetic = voice::synthetic;
  CLI::App app{"Synthetic Vosk model and speech for tests"};
  // Exactly one subcommand must be given, so below, anything that is not `model` has to be `wav`.
  app.require_subcommand(1);

  std::string model_dir;
  synthetic::ModelOptions model_options;
  auto* model = app.add_subcommand("model", "Write a model directory that libvosk loads");
  model->add_option("DIR", model_dir, "Model directory to write")->required();
  model->add_flag("--follow-partials", model_options.follow_partials,
                  "Partial word times follow the audio instead of lagging");
  // The callback ignores how often the flag was given, so repeating it changes nothing.
  model->add_flag_function(
      "--confusable", [&](std::int64_t) { model_options.lexicon = synthetic::Lexicon::confusable; },
      "Words share onsets, so partial hypotheses flicker between spell words");
  model->add_flag("--real-scale", model_options.real_scale,
                  "The downloadable small model's layout and size: i-vectors, a network of millions of "
                  "parameters, a look-ahead graph of 150,000 words");

  std::string wav_path;
  std::string script;
  synthetic::RenderOptions render_options;
  auto* wav = app.add_subcommand("wav", "Render a script of words to 16 kHz mono 16-bit WAV");
  wav->add_option("OUT", wav_path, "WAV file to write; the truth goes to OUT.truth.json")->required();
  wav->add_option("SCRIPT", script, "Words, '|' pauses, a+b joins, ~word, (group)*N")->required();
  wav->add_option("--seed", render_options.seed, "Seed for unit lengths and noise");
  // Model and speech come from separate runs, so both need this flag or neither: "сон" is units 1,
  // 2, 4 here but 5, 2, 4 in the plain lexicon, where 1, 2, 4 spell "суп".
  wav->add_flag_function(
      "--confusable", [&](std::int64_t) { render_options.lexicon = synthetic::Lexicon::confusable; },
      "Words of the confusable lexicon (for a model made with --confusable)");

  // Parsing fills the locals bound above. On a bad command line or a help request the macro
  // returns from main with CLI11's exit code, before anything is written.
  CLI11_PARSE(app, argc, argv);
  try {
    if (*model) {
      synthetic::write_model(model_dir, model_options);
    } else {
      // Rendering finishes before either output is written, so an exception from it leaves no WAV
      // without its truth.
      auto speech = synthetic::render(script, render_options);
      synthetic::write_wav(wav_path, speech.samples);
      // The suffix goes after the whole path: a.wav gives a.wav.truth.json.
      synthetic::write_truth(wav_path + ".truth.json", speech.words);
    }
  } catch (const std::exception& error) {
    std::cerr << "synthetic-speech: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
