// The real-scale synthetic model against the real libvosk: the downloadable
// small model's layout, loaded as libvosk loads that one (i-vector extractor,
// look-ahead graph of 150,000 words), decoding rendered speech word for word
// as the tiny model does. The worker's diagnostic decode takes it by --model.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "recognition/vocabulary.h"
#include "recognition/vosk_api.h"
#include "support/real_scale_model.h"
#include "support/temp_dir.h"
#include "support/vosk_offline.h"
#include "tools/synthetic_speech/synthetic_speech.h"
#include "worker/program_run.h"

namespace voice::synthetic {
namespace {

namespace fs = std::filesystem;

using Token = testing::VoskToken;
using ModelHandle = testing::VoskModelHandle;

// Every word of every utterance, fed in 20 ms frames as the worker feeds it;
// with a `grammar` (a JSON phrase list) through a recognizer restricted to it.
std::vector<Token> decode(VoskModel* model, const std::vector<std::int16_t>& samples, const std::string& grammar = "") {
  return testing::decode_offline(model, samples, grammar);
}

std::vector<std::string> words_of(const auto& items) {
  std::vector<std::string> words;
  for (const auto& item : items) words.push_back(item.word);
  return words;
}

// The magic number, then the FST type as a length-prefixed string.
std::string fst_type(const fs::path& path) {
  const std::string bytes = testing::read_text(path);
  if (bytes.size() < 8) return "";
  const auto length = static_cast<unsigned char>(bytes[4]);
  return bytes.substr(8, length);
}

TEST(RealScaleModel, HasTheDownloadableSmallModelsLayoutAndSize) {
  const fs::path dir = testing::real_scale_model_dir();
  for (const char* file : {"am/final.mdl", "conf/model.conf", "conf/mfcc.conf", "graph/HCLr.fst", "graph/Gr.fst",
                           "graph/disambig_tid.int", "graph/phones/word_boundary.int", "ivector/final.ie",
                           "ivector/final.dubm", "ivector/final.mat", "ivector/global_cmvn.stats",
                           "ivector/online_cmvn.conf", "ivector/splice.conf"}) {
    EXPECT_TRUE(fs::is_regular_file(dir / file)) << file;
  }
  EXPECT_FALSE(fs::exists(dir / "graph/HCLG.fst")) << "libvosk would take it instead of the look-ahead pair";
  EXPECT_EQ(fst_type(dir / "graph/HCLr.fst"), "olabel_lookahead");
  EXPECT_EQ(fst_type(dir / "graph/Gr.fst"), "const");
  EXPECT_EQ(testing::read_text(dir / "am/final.mdl").substr(0, 2), std::string("\0B", 2)) << "Kaldi binary";

  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  EXPECT_GT(bytes, 40'000'000u);
  EXPECT_LT(bytes, 60'000'000u);
}

ModelHandle load(const fs::path& dir) {
  vosk_set_log_level(-1);
  ModelHandle model(vosk_model_new(dir.c_str()));
  if (!model) throw std::runtime_error("libvosk rejected " + dir.string());
  return model;
}

// All lexicon words in order (a long pause after every twelve, as libvosk cuts
// an utterance after 20 s), then joined fireball halves: the words, their times
// and their confidences come out as with the tiny model.
TEST(RealScaleModel, LibvoskDecodesEveryLexiconWordAsTheTinyModelDoes) {
  for (Lexicon kind : {Lexicon::plain, Lexicon::confusable}) {
    SCOPED_TRACE(kind == Lexicon::plain ? "plain" : "confusable");
    testing::TempDir tiny_dir("tiny-model");
    write_model(tiny_dir.path(), {.lexicon = kind});
    const ModelHandle tiny = load(tiny_dir.path());
    const auto started_load = std::chrono::steady_clock::now();
    const ModelHandle model = load(testing::real_scale_model_dir(kind == Lexicon::confusable));
    const std::chrono::duration<double> load_time = std::chrono::steady_clock::now() - started_load;

    const auto words = lexicon_words(kind);
    std::string script;
    for (std::size_t i = 0; i < words.size(); ++i) script += words[i] + (i % 12 == 11 ? " || " : " ");
    script += "|| фаер+бол файер+бал";
    const Speech speech = render(script, {.lexicon = kind});
    const auto started = std::chrono::steady_clock::now();
    const auto tokens = decode(model.get(), speech.samples);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    const auto tiny_tokens = decode(tiny.get(), speech.samples);

    ASSERT_EQ(words_of(tokens), words_of(speech.words));
    ASSERT_EQ(words_of(tiny_tokens), words_of(speech.words));
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      SCOPED_TRACE(tokens[i].word);
      EXPECT_NEAR(tokens[i].start_ms, speech.words[i].start_ms, 60.0);
      EXPECT_NEAR(tokens[i].end_ms, speech.words[i].end_ms, 60.0);
      EXPECT_NEAR(tokens[i].conf, tiny_tokens[i].conf, 0.02);
    }
    const double audio_s = static_cast<double>(speech.samples.size()) / SAMPLE_RATE;
    std::cout << tokens.size() << " words right; load " << load_time.count() << " s, decoding "
              << took.count() / audio_s << " of real time\n";
  }
}

// libvosk builds a grammar's word loop from the word symbols in Gr.fst and
// composes it with HCLr, so those symbols must carry HCLr's renumbered labels.
// Each phrase list reaches exactly its spoken words, also with a rival listed.
TEST(RealScaleModel, GrammarRecognizerReachesTheListedWords) {
  const ModelHandle model = load(testing::real_scale_model_dir());
  const Speech speech = render("огонь | вода | воздух | электро | волна | ураган | молния ||");
  const std::vector<std::string> spoken = words_of(speech.words);
  Json phrases = Json::array();
  for (const auto& word : spoken) phrases.push_back(word);
  phrases.push_back("дом");
  EXPECT_EQ(words_of(decode(model.get(), speech.samples, phrases.dump())), spoken);
}

// Spell words, an alias and ordinary words through the worker's own recognizer.
TEST(RealScaleModel, WorkerDiagnosticDecodeReportsTheSpellWords) {
  const fs::path model = testing::real_scale_model_dir();
  testing::TempDir dir("real-scale-diagnostic");
  const std::string wav = (dir.path() / "spells.wav").string();
  const std::string build = VOICE_WORKER_BUILD_DIR;
  const auto rendered = testing::run_program(
      build + "/synthetic-speech",
      {"wav", wav, "огонь | вода | дом кот | воздух | электро | фаер+бол | волна | ураган | молния | огня |"});
  ASSERT_EQ(rendered.exit_code, 0) << rendered.err;

  const auto run = testing::run_program(build + "/voice-worker", {"--model", model.string(), "--diagnostic-wav", wav});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Json report = Json::parse(run.out);
  std::vector<std::string> accepted;
  for (const auto& event : report["results"][0]["events"]) {
    if (event["accepted"].get<bool>()) accepted.push_back(event["word"]);
  }
  EXPECT_EQ(accepted, (std::vector<std::string>{"огонь", "вода", "воздух", "электро", "фаербол", "волна", "ураган",
                                                "молния", "огонь"}))
      << run.out;
}

}  // namespace
}  // namespace voice::synthetic
