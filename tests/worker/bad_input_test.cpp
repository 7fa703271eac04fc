// Bad start-up input: broken speech models and WAV files end with the
// documented error and exit status, never with a crash, a hang or a silent
// success. Broken models are spoilt copies of the synthetic model; libvosk
// refuses some of them, aborts the whole process on others and loads some that
// cannot decode, so each must be caught before the real load.
#include "worker/model_check.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live_test_support.h"
#include "program_run.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using live::TempDir;
using testing::GamePeer;
using testing::Json;
using testing::ProgramRun;
using testing::run_program;

const std::string WORKER = std::string(VOICE_WORKER_BUILD_DIR) + "/voice-worker";
const std::string MODEL_FAILURE_STATUS = "Не удалось загрузить модель распознавания: ";

// Rewrites the acoustic model's text between the first `open` and the next
// `close` with `inner`, or with what `change` makes of it.
void edit_model(const fs::path& model, const std::string& open, const std::string& close,
                const std::function<std::string(const std::string&)>& change) {
  const fs::path mdl = model / "am" / "final.mdl";
  std::string text = testing::read_text(mdl);
  const std::size_t begin = text.find(open);
  ASSERT_NE(begin, std::string::npos) << open;
  const std::size_t inner = begin + open.size();
  const std::size_t end = text.find(close, inner);
  ASSERT_NE(end, std::string::npos) << close;
  text.replace(inner, end - inner, change(text.substr(inner, end - inner)));
  testing::write_text(mdl, text);
}

struct BrokenModel {
  const char* name;
  std::function<void(const fs::path& model)> spoil;
  const char* cause;  // after "Failed to load model from <path>: "
};

const std::vector<BrokenModel>& broken_models() {
  static const std::vector<BrokenModel> models = {
      {"empty am/final.mdl", [](const fs::path& m) { testing::write_text(m / "am" / "final.mdl", ""); },
       "the speech library refused it"},
      {"garbage am/final.mdl", [](const fs::path& m) { testing::write_text(m / "am" / "final.mdl", "not a model\n"); },
       "the speech library refused it"},
      {"truncated am/final.mdl",
       [](const fs::path& m) {
         const std::string text = testing::read_text(m / "am" / "final.mdl");
         testing::write_text(m / "am" / "final.mdl", text.substr(0, text.size() / 2));
       },
       "the speech library refused it"},
      // libvosk asserts on this and aborts the process that loads it.
      {"no triples",
       [](const fs::path& m) { edit_model(m, "<Triples>", "</Triples>", [](const std::string&) { return " 0 "; }); },
       "the speech library crashed (SIGABRT)"},
      // libvosk loads these without a word; only decoding shows them up.
      {"bias vector one short",
       [](const fs::path& m) {
         edit_model(m, "<BiasParams> [", " ]", [](const std::string& values) {
           return values.substr(0, values.find_last_of(' '));
         });
       },
       "it loads but cannot decode"},
      {"no graph", [](const fs::path& m) { fs::remove(m / "graph" / "HCLG.fst"); },
       "no decoding graph (graph/HCLG.fst, or graph/HCLr.fst with graph/Gr.fst)"},
      {"garbage words.txt", [](const fs::path& m) { testing::write_text(m / "graph" / "words.txt", "\x01\x02 x y z\n"); },
       "the speech library refused it"},
      {"no conf/model.conf", [](const fs::path& m) { fs::remove(m / "conf" / "model.conf"); },
       "conf/model.conf is missing"},
  };
  return models;
}

class BadInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    good_ = live::synthetic_model(dir_->path());
    live::render_speech(dir_->path(), "дом");
    spoken_ = dir_->path() + "/speech.wav";
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // A copy of the good model, spoilt.
  static std::string broken_model(const BrokenModel& broken) {
    const fs::path model = fs::path(dir_->path()) / "broken" / broken.name;
    if (!fs::exists(model)) {
      fs::create_directories(model.parent_path());
      fs::copy(good_, model, fs::copy_options::recursive);
      broken.spoil(model);
    }
    return model.string();
  }

  // 16-bit PCM, mono at 16000 Hz unless told, with the data size that the header claims.
  static std::string wav_header(std::uint32_t data_bytes, std::uint16_t channels = 1, std::uint32_t rate = 16000) {
    auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const std::uint32_t riff = data_bytes > 0xFFFFFFFFu - 36 ? 0xFFFFFFFFu : 36 + data_bytes;
    return "RIFF" + u32(riff) + "WAVEfmt " + u32(16) + u16(1) + u16(channels) + u32(rate) + u32(rate * 2 * channels) +
           u16(2 * channels) + u16(16) + "data" + u32(data_bytes);
  }

  static ProgramRun diagnose(const std::string& model, const std::vector<std::string>& wavs) {
    std::vector<std::string> args{"--model", model};
    for (const std::string& wav : wavs) args.insert(args.end(), {"--diagnostic-wav", wav});
    return run_program(WORKER, args);
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string good_;
  static inline std::string spoken_;  // a good WAV: "дом"
};

TEST_F(BadInput, ModelCheckPassesTheGoodModelAndNamesTheCauseOfEveryBrokenOne) {
  EXPECT_NO_THROW(verify_model(good_, WORKER));

  const std::string file = dir_->path() + "/a-file";
  testing::write_text(file, "x");
  struct PathCase {
    std::string path;
    std::string cause;
  };
  std::vector<PathCase> cases = {{dir_->path() + "/absent", "no such directory"}, {file, "not a directory"}};
  for (const BrokenModel& broken : broken_models()) cases.push_back({broken_model(broken), broken.cause});

  for (const PathCase& c : cases) {
    try {
      verify_model(c.path, WORKER);
      ADD_FAILURE() << c.path << " passed";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()).rfind("Failed to load model from " + c.path + ": " + c.cause, 0), 0u)
          << error.what();
    }
  }
}

// The proof runs in a process of its own; a worker that ends at once while the
// proof hangs (here: on a pipe in place of am/final.mdl) must not leave it behind.
TEST_F(BadInput, AHangingModelCheckEndsWithTheWorker) {
  const fs::path model = fs::path(dir_->path()) / "hanging";
  fs::copy(good_, model, fs::copy_options::recursive);
  fs::remove(model / "am" / "final.mdl");
  ASSERT_EQ(::mkfifo((model / "am" / "final.mdl").c_str(), 0600), 0);

  GamePeer peer;
  peer.start(testing::worker_program(), live::with_model(model.string()));
  ASSERT_TRUE(peer.wait_status([](const Json& j) { return j["message"] == "Загрузка библиотек распознавания"; }, 5.0));
  std::vector<pid_t> children;
  const double deadline = testing::monotonic_seconds() + 2.0;
  while ((children = live::child_pids(peer.worker().pid())).empty() && testing::monotonic_seconds() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(children.size(), 1u) << "the model proof runs in one process";
  // The child shows the worker's own command line until it has started the program afresh.
  const auto in_proof_mode = [&] {
    const std::string command_line = testing::read_text("/proc/" + std::to_string(children[0]) + "/cmdline");
    return command_line.substr(command_line.find('\0') + 1).rfind(std::string("--prove-model") + '\0', 0) == 0;
  };
  while (!in_proof_mode() && testing::monotonic_seconds() < deadline + 2.0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(in_proof_mode()) << "the proof is the worker program started afresh in its proof mode, not a fork of the worker";

  peer.worker().signal(SIGKILL);
  ASSERT_TRUE(peer.worker().wait_exit(2.0));
  const double killed = testing::monotonic_seconds();
  while (live::process_running(children[0]) && testing::monotonic_seconds() - killed < 2.0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(live::process_running(children[0])) << "the model proof outlived its worker";
}

// Whatever stops the diagnostic, it prints no report, only its cause on one
// line (the speech library's own log silenced), and exits 1. What makes a WAV's
// format acceptable is DiagnosticFraming's, in diagnostic_test.cpp.
TEST_F(BadInput, DiagnosticPrintsOnlyTheCauseOfARefusalAndExitsOne) {
  struct Refusal {
    std::string name;
    std::string model;
    std::vector<std::string> wavs;
    std::string cause;  // the start of the one line on standard error
  };
  std::vector<Refusal> cases;

  const std::string model_file = dir_->path() + "/model-file";
  testing::write_text(model_file, "x");
  std::vector<std::pair<std::string, std::string>> models = {{dir_->path() + "/absent", "no such directory"},
                                                             {model_file, "not a directory"}};
  for (const BrokenModel& broken : broken_models()) models.emplace_back(broken_model(broken), broken.cause);
  for (const auto& [model, cause] : models)
    cases.push_back({model, model, {spoken_}, "Failed to load model from " + model + ": " + cause});

  const std::string wrong_format = "Diagnostic WAV must be mono PCM int16/16000 Hz";
  const auto wav = [&](const std::string& name, const std::string& bytes) {
    const std::string path = dir_->path() + "/" + name;
    testing::write_text(path, bytes);
    return path;
  };
  const std::string stereo = wav("stereo.wav", wav_header(2560, 2) + std::string(2560, '\0'));
  cases.push_back({"stereo", good_, {stereo}, wrong_format});
  cases.push_back({"8 kHz", good_, {wav("8k.wav", wav_header(2560, 1, 8000) + std::string(2560, '\0'))}, wrong_format});
  cases.push_back({"bad second file", good_, {spoken_, stereo}, wrong_format});

  const std::string good = wav_header(6400) + std::string(6400, '\0');
  const std::string fmt_first = good.substr(0, 36);
  std::vector<std::pair<std::string, std::string>> unreadable = {
      {"header cut inside fmt", wav("cut.wav", good.substr(0, 30))},
      {"no data chunk", wav("no-data.wav", fmt_first)},
      {"data chunk before fmt",
       wav("data-first.wav", "RIFF" + good.substr(4, 8) + good.substr(36) + good.substr(12, 24))},
      {"fmt chunk longer than the file",
       wav("long-fmt.wav", good.substr(0, 16) + std::string("\xF0\xFF\xFF\x7F", 4) + good.substr(20))},
      {"zero channels", wav("no-channels.wav", good.substr(0, 22) + std::string(2, '\0') + good.substr(24))},
      {"not a WAV", wav("text.wav", "this is not a sound file\n")},
      {"empty file", wav("empty.wav", "")},
      {"missing file", dir_->path() + "/absent.wav"},
      {"a directory", dir_->path() + "/folder.wav"},
  };
  fs::create_directories(dir_->path() + "/folder.wav");
  for (const auto& [name, path] : unreadable)
    cases.push_back({name, good_, {path}, "Cannot read diagnostic WAV " + path + ": "});

  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = diagnose(c.model, c.wavs);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind(c.cause, 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

// A WAV of 96 MB (50 minutes of silence, a sparse file) is read as it goes:
// the report comes out whole and the worker never holds the file in memory.
TEST_F(BadInput, DiagnosticReadsAHugeWavAsItGoes) {
  constexpr std::uint32_t DATA_BYTES = 96u << 20;
  const std::string path = dir_->path() + "/huge.wav";
  testing::write_text(path, wav_header(DATA_BYTES));
  fs::resize_file(path, 44 + std::uintmax_t{DATA_BYTES});

  const ProgramRun run = diagnose(good_, {path});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Json report = Json::parse(run.out);
  EXPECT_EQ(report["results"][0]["events"], Json::array());
  rusage usage{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "kilobytes at most in any child so far";
}

// Live start-up: the error status is broadcast and the worker exits 2, also
// when the model would have killed it or loaded in a useless state.
TEST_F(BadInput, LiveStartUpBroadcastsAnUnusableModelAndExitsTwo) {
  std::vector<std::string> models;
  for (const BrokenModel& broken : broken_models()) {
    const std::string name = broken.name;
    if (name == "no triples" || name == "bias vector one short" || name == "no graph")
      models.push_back(broken_model(broken));
  }
  ASSERT_EQ(models.size(), 3u);
  std::vector<std::unique_ptr<GamePeer>> peers;
  for (const std::string& model : models) {
    peers.push_back(std::make_unique<GamePeer>());
    peers.back()->start(testing::worker_program(), live::with_model(model));
  }
  for (std::size_t i = 0; i < peers.size(); ++i) {
    GamePeer& peer = *peers[i];
    auto error = peer.wait_status([](const Json& j) { return live::is_status(j, "error"); }, 10.0);
    ASSERT_TRUE(error) << models[i];
    EXPECT_EQ(error->json["message"].get<std::string>().rfind(
                  MODEL_FAILURE_STATUS + "Failed to load model from " + models[i] + ": ", 0),
              0u)
        << error->bytes;
    std::optional<int> code;
    while (!(code = peer.worker().wait_exit(0.0)) && testing::monotonic_seconds() - error->at < 8.0) peer.next(0.05);
    EXPECT_EQ(code, 2) << models[i];
    const std::string log = testing::read_text(peer.worker_log());
    EXPECT_EQ(log.find("VoskAPI"), std::string::npos) << "the decoder's log stays silent:\n" << log;
  }
}

}  // namespace
}  // namespace voice
