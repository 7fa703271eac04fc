// build/voice-worker as a real process: the help, the device list and the
// signal stop. The usage errors are in options_test.cpp, where each case is
// checked both in the parser and in the program.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "program_run.h"
#include "support/game_peer.h"
#include "support/no_microphone.h"
#include "support/virtual_microphone.h"

namespace {

using voice::testing::ProgramRun;
using voice::testing::run_program;

const std::string BUILD_DIR = VOICE_WORKER_BUILD_DIR;
const std::string WORKER = BUILD_DIR + "/voice-worker";

TEST(VoiceWorkerCli, HelpPrintsTheDescriptionAndExitsZero) {
  const ProgramRun run = run_program(WORKER, {"--help"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("Мерцалия — локальное распознавание"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
}

// The default model is looked up beside the program itself, not beside a link
// to it: a game may start the worker through one.
TEST(VoiceWorkerCli, DefaultModelIsBesideTheProgramNotBesideALinkToIt) {
  char dir_template[] = "/tmp/cli-link-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  std::filesystem::create_directory(dir / "bin");
  std::filesystem::create_symlink(WORKER, dir / "bin" / "voice-worker");
  std::filesystem::create_directory_symlink(dir / "bin", dir / "linked-bin");

  const ProgramRun run = run_program((dir / "linked-bin" / "voice-worker").string(), {"--help"});
  std::filesystem::remove_all(dir);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string beside_program =
      (std::filesystem::canonical(WORKER).parent_path() / "models/vosk-model-small-ru-0.22").string();
  EXPECT_NE(run.out.find(beside_program), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(dir.string()), std::string::npos) << run.out;
}

struct AudioCase {
  const char* name;
  std::function<std::vector<std::string>()> env;
  std::vector<std::string> names;  // the input devices listed
};

// The input devices that the virtual microphone gives the worker under test:
// ALSA's pulse and default plugins on Linux; under Wine its PulseAudio
// driver's default source and the sink's monitor, through MME (behind Wine's
// sound mapper) and again through WASAPI.
std::vector<std::string> virtual_microphone_devices() {
  if (voice::testing::windows_build()) {
    return {"Wine Sound Mapper - Input", "PulseAudio", "Monitor of Null Output", "PulseAudio",
            "Monitor of Null Output"};
  }
  return {"pulse", "default"};
}

// The list comes out as one line of {"id", "name"} objects, one per input
// device of the audio environment the program finds.
TEST(VoiceWorkerCli, ListDevicesPrintsOneJsonArrayLine) {
  voice::testing::NoMicrophone none;
  voice::testing::VirtualMicrophone mic;
  const AudioCase cases[] = {
      {"no microphone", [&] { return none.env(); }, {}},
      {"the virtual microphone", [&] { return mic.env(); }, virtual_microphone_devices()},
  };
  for (const AudioCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = run_program(voice::testing::worker_program(), {"--list-devices"}, c.env());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
    const nlohmann::ordered_json devices = nlohmann::ordered_json::parse(run.out);
    ASSERT_TRUE(devices.is_array());
    std::vector<std::string> names;
    std::optional<int> last_id;
    for (const auto& device : devices) {
      ASSERT_EQ(device.size(), 2u) << device.dump();
      EXPECT_EQ(device.begin().key(), "id");
      ASSERT_TRUE(device["id"].is_number_integer());
      ASSERT_TRUE(device["name"].is_string());
      // In the audio system's own order, which Wine's WASAPI driver does not keep from run to run.
      EXPECT_TRUE(!last_id || device["id"].get<int>() > *last_id) << run.out;
      last_id = device["id"].get<int>();
      names.push_back(device["name"]);
    }
    std::vector<std::string> expected = c.names;
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected) << run.out;
  }
}

class LiveStop : public ::testing::TestWithParam<int> {};

TEST_P(LiveStop, SignalEndsTheLiveWorkerWithStatusZero) {
  char dir_template[] = "/tmp/cli-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string model = std::string(dir_template) + "/model";
  ASSERT_EQ(run_program(BUILD_DIR + "/synthetic-speech", {"model", model}).exit_code, 0);

  voice::testing::GamePeer peer;
  voice::testing::WorkerLaunch launch;
  launch.model = model;
  peer.start(WORKER, launch);
  // Past the start-up: the handlers are installed before the first status.
  const auto ready = peer.wait_status([](const auto& status) { return status["state"] != "loading"; }, 10.0);
  ASSERT_TRUE(ready) << peer.worker_log();
  peer.worker().signal(GetParam());
  EXPECT_EQ(peer.worker().wait_exit(5.0), 0) << peer.worker_log();
  std::filesystem::remove_all(dir_template);
}

INSTANTIATE_TEST_SUITE_P(VoiceWorker, LiveStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

}  // namespace
