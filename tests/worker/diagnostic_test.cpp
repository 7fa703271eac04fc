/*
 * Checks the mode that decodes WAV files instead of a microphone, at two levels. The framing tests
 * call the frame reader directly on WAV files built byte by byte, so that sizes and headers can be
 * wrong on purpose. The other tests run the worker as a separate process on synthetic speech and
 * read the JSON line it prints. They share one temporary folder and one model, made before the
 * first of them and removed after the last, so each test needs file names of its own there.
 */
#include "worker/diagnostic.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "program_run.h"
#include "recognition/recognizer.h"
#include "support/windows_worker.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::run_program;

const std::string BUILD_DIR = VOICE_WORKER_BUILD_DIR;
// Built from BUILD_DIR, so it has to stay below it: constants in one file are initialised in the
// order they are written.
const std::string WORKER = BUILD_DIR + "/voice-worker";
// The worker under test: this build's, or the Windows build's under Wine.
const std::string TESTED_WORKER = testing::worker_program();
const std::string SYNTHETIC = BUILD_DIR + "/synthetic-speech";
// The latest a result may come out after the true end of its words: the
// segment's closing silence and the raw path's stability time, with room.
constexpr double MAX_EMIT_DELAY_MS = 1500.0;

// The defaults are the one format that the reader accepts, so a test names a format only when it
// wants a refusal.
struct WavFormat {
  int channels = 1;
  int rate = 16000;
  int bits = 16;
  int format_tag = 1;  // 1 integer PCM, 3 IEEE float
};

// Lowest byte first, as RIFF requires, whatever the byte order of the machine.
void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

// A RIFF WAVE file by hand; `claimed_data_size` lets the header lie.
std::string wav_bytes(const std::string& data, const WavFormat& format = {},
                      std::optional<std::uint32_t> claimed_data_size = std::nullopt) {
  // The claimed size goes into both size fields of the header, while the bytes written below are
  // always the real data.
  const std::uint32_t data_size = claimed_data_size.value_or(static_cast<std::uint32_t>(data.size()));
  // Bytes for one sample across all channels: 2 for mono int16, which makes 32000 bytes a second
  // at 16000 Hz.
  const int block_align = format.channels * format.bits / 8;
  std::string out = "RIFF";
  // The RIFF size leaves out its own 8-byte header: 4 bytes for WAVE, 24 for the format chunk and
  // 8 for the data chunk's header make 36. Odd data adds its padding byte.
  put_u32(out, 36 + data_size + (data_size % 2));
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, static_cast<std::uint16_t>(format.format_tag));
  put_u16(out, static_cast<std::uint16_t>(format.channels));
  put_u32(out, static_cast<std::uint32_t>(format.rate));
  put_u32(out, static_cast<std::uint32_t>(format.rate * block_align));
  put_u16(out, static_cast<std::uint16_t>(block_align));
  put_u16(out, static_cast<std::uint16_t>(format.bits));
  out += "data";
  put_u32(out, data_size);
  out += data;
  // RIFF chunks are padded to an even length, and the padding is not counted in the chunk's size.
  // A reader that took it for audio would find a full frame of 640 bytes in a file with 639 bytes
  // of data.
  if (data.size() % 2 == 1) out.push_back('\0');
  return out;
}

// Distinct bytes, so that a frame cut at the wrong place shows.
std::string patterned(std::size_t size) {
  std::string data(size, '\0');
  // Multiplying by 7 alone would repeat every 256 bytes. The second term grows by one every 251
  // bytes and breaks that up: byte 0 is 0, byte 256 is 1.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return data;
}

// Making the model once for the suite keeps the tests short. They only read it, and the one that
// needs it under another path works on a copy.
class Diagnostic : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name into this array, so it has to be writable and cannot be a
    // pointer to a literal.
    char dir_template[] = "/tmp/diagnostic-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    model_ = (dir_ / "model").string();
    const ProgramRun made = run_program(SYNTHETIC, {"model", model_});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }

  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // A WAV with synthetic speech of `script`.
  static std::string speech(const std::string& name, const std::string& script) {
    const std::string path = (dir_ / name).string();
    const ProgramRun made = run_program(SYNTHETIC, {"wav", path, script});
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function returns a
    // string. After a failure the path is still returned, and the caller's own checks fail next.
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return path;
  }

  static std::string file(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    testing::write_text(path, bytes);
    return path.string();
  }

  // Repeats --diagnostic-wav for each file, in the order given, which is also the order expected
  // in the report. `more` goes after them.
  static ProgramRun diagnose(const std::vector<std::string>& wavs, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--model", model_};
    for (const std::string& wav : wavs) {
      args.push_back("--diagnostic-wav");
      args.push_back(wav);
    }
    args.insert(args.end(), more.begin(), more.end());
    return run_program(TESTED_WORKER, args);
  }

  static inline fs::path dir_;
  static inline std::string model_;
};

// Spell words from a model and a recording in folders whose names hold
// Cyrillic letters and spaces, as a player's own folders do; the Windows
// build's report under Wine is the Linux build's, byte for byte but for the
// line's end, which Windows writes as CR LF.
TEST_F(Diagnostic, SpellWordsUnderACyrillicPathWithSpaces) {
  const fs::path folder = dir_ / "Папка игрока" / "модель и запись";
  fs::create_directories(folder);
  const fs::path model = folder / "малая модель";
  fs::copy(model_, model, fs::copy_options::recursive);
  const std::string wav = (folder / "огонь и вода.wav").string();
  const ProgramRun made = run_program(SYNTHETIC, {"wav", wav, "огонь | вода"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::vector<std::string> args = {"--model", model.string(), "--diagnostic-wav", wav};

  const ProgramRun run = run_program(TESTED_WORKER, args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Json report = Json::parse(run.out);
  // The path comes back exactly as it was given, Cyrillic letters and spaces included.
  EXPECT_EQ(report["results"][0]["file"], wav);
  std::vector<std::string> words;
  // Rejected segments are passed over, so only the accepted words and their order count.
  for (const Json& event : report["results"][0]["events"])
    if (event["accepted"] == true) words.push_back(event["word"]);
  EXPECT_EQ(words, (std::vector<std::string>{"огонь", "вода"})) << run.out;
  // With the Linux build under test there is nothing to compare with, so the second run is left
  // out.
  if (TESTED_WORKER != WORKER) {
    std::string linux_line = run_program(WORKER, args).out;
    ASSERT_FALSE(linux_line.empty());
    // Puts the CR before the final newline. The check above keeps size() - 1 from wrapping round
    // on an empty output.
    linux_line.insert(linux_line.size() - 1, "\r");
    EXPECT_EQ(run.out, linux_line);
  }
}

struct FramingCase {
  std::size_t data_bytes;
  std::vector<std::int64_t> offsets;
};

// A frame is 640 bytes, and offsets count from the start of the audio, not of the file. With 1000
// bytes one frame is handed on and the last 360 are dropped, not filled up with silence.
TEST(DiagnosticFraming, WholeFramesFromOffsetZeroRemainderDropped) {
  char dir_template[] = "/tmp/diagnostic-framing-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const fs::path path = fs::path(dir_template) / "f.wav";
  // 639 and 1919 are one byte short of a full frame, and both files end in a padding byte.
  // Counting that byte as audio would add a frame at offset 0 or 1280.
  for (const FramingCase& c : {FramingCase{0, {}}, FramingCase{639, {}}, FramingCase{640, {0}},
                               FramingCase{1000, {0}}, FramingCase{1280, {0, 640}},
                               FramingCase{1919, {0, 640}}}) {
    const std::string data = patterned(c.data_bytes);
    testing::write_text(path, wav_bytes(data));
    std::vector<std::int64_t> offsets;
    for_each_wav_frame(path.string(), [&](const PcmFrame& frame, std::int64_t offset) {
      offsets.push_back(offset);
      // Compares the contents as well, because offsets alone would not show a frame that was read
      // from the wrong place.
      EXPECT_EQ(std::string(frame.begin(), frame.end()), data.substr(offset, FRAME_BYTES)) << offset;
    });
    EXPECT_EQ(offsets, c.offsets) << c.data_bytes << " bytes";
  }

  // A header that promises far more data than the file holds.
  testing::write_text(path, wav_bytes(patterned(1920), {}, 100'000'000));
  std::vector<std::int64_t> offsets;
  for_each_wav_frame(path.string(), [&](const PcmFrame&, std::int64_t offset) { offsets.push_back(offset); });
  // The file's real length ends the reading: 1920 bytes give three frames, whatever the header
  // claims.
  EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 640, 1280}));
  fs::remove_all(dir_template);
}

// The format rule itself; what the process prints on a refusal is BadInput's (bad_input_test.cpp).
TEST(DiagnosticFraming, OnlyMonoInt16At16000IsAccepted) {
  char dir_template[] = "/tmp/diagnostic-format-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const fs::path path = fs::path(dir_template) / "f.wav";
  // The first five rows each change one property of the accepted format. The float row changes
  // both the sample size and the format tag.
  const std::vector<std::pair<const char*, WavFormat>> wrong = {
      {"stereo", {2, 16000, 16, 1}}, {"8 kHz", {1, 8000, 16, 1}},   {"44.1 kHz", {1, 44100, 16, 1}},
      {"8 bit", {1, 16000, 8, 1}},   {"24 bit", {1, 16000, 24, 1}}, {"float", {1, 16000, 32, 3}}};
  for (const auto& [name, format] : wrong) {
    testing::write_text(path, wav_bytes(patterned(1920), format));
    try {
      // FAIL returns from the lambda only, so the reader would carry on. What matters is that the
      // refusal comes before the first frame is handed on.
      for_each_wav_frame(path.string(), [](const PcmFrame&, std::int64_t) { FAIL() << "frame fed"; });
      ADD_FAILURE() << name << " accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Diagnostic WAV must be mono PCM int16/16000 Hz") << name;
    }
  }
  fs::remove_all(dir_template);
}

// Covers the report's fixed part and the rule that a file without results still gets its entry,
// with an empty list of events.
TEST_F(Diagnostic, ReportLineForNonSpellWordsAndSilenceInCommandLineOrder) {
  const std::string words = speech("words.wav", "дом кот | игра");
  const std::string silent = speech("silent.wav", "|2000");
  const ProgramRun run = diagnose({words, silent, words});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_FALSE(run.out.empty());
  // Together with the next check: the whole report is a single line that ends in a newline, so a
  // caller can read it as one record.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
  EXPECT_EQ(run.out.back(), '\n');

  const Json report = Json::parse(run.out);
  std::vector<std::string> keys;
  // Reads the keys in the order they were written, which is part of the expected format.
  for (const auto& item : report.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"implementation", "frozen", "raw_stable_ms", "max_decoder_ms", "commands",
                                            "scope", "results"}));
  EXPECT_EQ(report["implementation"], "streaming-elemental-v3");
  EXPECT_EQ(report["frozen"], false);
  EXPECT_EQ(report["raw_stable_ms"], 260);
  EXPECT_EQ(report["max_decoder_ms"], 18000) << "2 s short of libvosk's own cut at 20 s";
  EXPECT_EQ(report["commands"], Json::parse(R"(["вода", "воздух", "волна", "молния", "огонь", "ураган",
                                                "фаербол", "электро"])"));
  EXPECT_EQ(report["scope"], "Digital file decode only; no microphone or playback");

  ASSERT_EQ(report["results"].size(), 3u);
  for (const auto& [index, path] : {std::pair{0, words}, std::pair{1, silent}, std::pair{2, words}}) {
    EXPECT_EQ(report["results"][index]["file"], path);
  }
  EXPECT_EQ(report["results"][1]["events"], Json::array());
  // The same file is decoded first and third, with another in between. Equal events mean that
  // nothing from an earlier file carries over into a later one.
  EXPECT_EQ(report["results"][0]["events"], report["results"][2]["events"]);

  const Json& events = report["results"][0]["events"];
  // The words before the bar form one segment and the word after it another, so three words give
  // two events.
  ASSERT_EQ(events.size(), 2u) << events.dump();
  const char* texts[] = {"дом кот", "игра"};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i]["accepted"], false);
    EXPECT_EQ(events[i]["text"], texts[i]);
    EXPECT_EQ(events[i]["reason"], "Слова заклинаний не распознаны");
    EXPECT_TRUE(events[i].contains("file_emitted_ms")) << "both segments close on silence inside the file";
  }
  // Written as a real, with a fraction.
  EXPECT_NE(run.out.find("\"file_emitted_ms\": " + std::to_string(events[0]["file_emitted_ms"].get<int>()) + ".0"),
            std::string::npos);
}

// Each result from the feed carries the end of the frame it came out after:
// never before the true end of its words in the file, and soon after it. Each
// file's times start from zero; the segment that runs to the end of the file
// comes out of the final flush, without a time.
TEST_F(Diagnostic, FileEmittedMsFollowsTheTrueWordTimes) {
  const std::string path = speech("mixed.wav", "огонь дом | кот | вода | стол |100");
  std::ifstream truth_file(path + ".truth.json");
  const Json truth = Json::parse(truth_file);
  // One entry for each spoken word. Bars and the number at the end of the script are not words.
  ASSERT_EQ(truth.size(), 5u);
  // The same file twice, so that the second result is held to the same true times as the first.
  const ProgramRun run = diagnose({path, path});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Json report = Json::parse(run.out);

  for (const Json& result : report["results"]) {
    const Json& events = result["events"];
    SCOPED_TRACE(events.dump());
    // A lower limit and not an exact count, since the matching below allows for words that end no
    // event.
    ASSERT_GE(events.size(), 3u);
    // Moves forward only, so events have to come in the order of speech. A word in the middle of
    // an event, or one without an event, is skipped.
    std::size_t word = 0;  // the next truth word not yet matched
    for (const Json& event : events) {
      const std::string text = event["text"];
      // Without a space rfind gives npos, and npos + 1 wraps to 0, so a text of one word is taken
      // whole.
      const std::string last_word = text.substr(text.rfind(' ') + 1);
      while (word < truth.size() && truth[word]["word"] != last_word) ++word;
      ASSERT_LT(word, truth.size()) << "no spoken word for " << event.dump();
      // Compares addresses, which works because the loop takes its events by reference. Comparing
      // values could mistake an equal earlier event for the last one.
      if (&event == &events.back()) {
        EXPECT_EQ(last_word, "стол");
        EXPECT_FALSE(event.contains("file_emitted_ms")) << "the last segment runs to the end of the file";
        break;
      }
      const double emitted = event["file_emitted_ms"].get<double>();
      const double spoken_until = truth[word]["end_ms"].get<double>();
      // A frame of 640 bytes at 32000 bytes a second lasts 20 ms, so the end of a frame is a
      // multiple of 20.
      EXPECT_EQ(std::fmod(emitted, 20.0), 0.0) << event.dump();
      EXPECT_GE(emitted, spoken_until) << event.dump();
      EXPECT_LE(emitted, spoken_until + MAX_EMIT_DELAY_MS) << event.dump();
    }
  }
}

TEST_F(Diagnostic, SideModeOptionsAreIgnored) {
  const std::string words = speech("side-mode.wav", "огонь | дом");
  const ProgramRun plain = diagnose({words});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  // Makes sure that there is something to compare; two empty lists would be equal as well.
  ASSERT_EQ(Json::parse(plain.out)["results"][0]["events"].size(), 2u) << plain.out;
  // A port of 0 and an empty session are given on purpose along with the device list: none of them
  // may change the report or make the run fail.
  const ProgramRun run = diagnose({words}, {"--list-devices", "--client-port", "0", "--session", ""});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  Json report = Json::parse(run.out);
  Json expected = Json::parse(plain.out);
  // The latency includes this machine's processing time.
  for (Json* r : {&report, &expected})
    for (Json& event : (*r)["results"][0]["events"]) event.erase("latency_ms");
  EXPECT_EQ(report, expected);
}

TEST_F(Diagnostic, FileShorterThanItsHeaderSaysIsDecodedAsFarAsItGoes) {
  // Three whole frames of silence behind a header that claims 100 million bytes. The run has to
  // end normally with no events, not fail on the missing data.
  const std::string path = file("short.wav", wav_bytes(std::string(3 * FRAME_BYTES, '\0'), {}, 100'000'000));
  const ProgramRun run = diagnose({path});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Json::parse(run.out)["results"][0]["events"], Json::array());
}

}  // namespace
}  // namespace voice
