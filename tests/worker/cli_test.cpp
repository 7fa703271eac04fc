// build/voice-worker as a real process: exit statuses, standard output and
// standard error of the command line and the side modes, and the signal stop.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "program_run.h"
#include "support/game_peer.h"

namespace {

using voice::testing::ProgramRun;
using voice::testing::run_program;

const std::string BUILD_DIR = VOICE_WORKER_BUILD_DIR;
const std::string WORKER = BUILD_DIR + "/voice-worker";

struct CliCase {
  const char* name;
  std::vector<std::string> args;
  int exit_code;
  const char* in_out;  // expected in standard output ("" for empty output)
  const char* in_err;  // expected in standard error
};

class Cli : public ::testing::TestWithParam<CliCase> {};

TEST_P(Cli, ExitStatusAndOutput) {
  const CliCase& c = GetParam();
  const ProgramRun run = run_program(WORKER, c.args);
  EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
  if (*c.in_out == '\0') {
    EXPECT_EQ(run.out, "");
  } else {
    EXPECT_NE(run.out.find(c.in_out), std::string::npos) << run.out;
  }
  EXPECT_NE(run.err.find(c.in_err), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    VoiceWorker, Cli,
    ::testing::Values(
        CliCase{"help", {"--help"}, 0, "Мерцалия — локальное распознавание", ""},
        CliCase{"bogus", {"--bogus"}, 2, "", "--bogus"},
        CliCase{"port_not_a_number", {"--client-port", "x", "--session", "s", "--parent-pid", "1"}, 2, "",
                "--client-port"},
        CliCase{"pid_not_a_number", {"--client-port", "9", "--session", "s", "--parent-pid", "1.5"}, 2, "",
                "--parent-pid"},
        CliCase{"live_without_options", {}, 2, "", "client-port, session and parent-pid are required"},
        CliCase{"live_with_empty_session", {"--client-port", "9", "--session", "", "--parent-pid", "1"}, 2, "",
                "client-port, session and parent-pid are required"}),
    [](const ::testing::TestParamInfo<CliCase>& info) { return std::string(info.param.name); });

TEST(VoiceWorkerCli, UsageErrorStartsWithUsageLine) {
  const ProgramRun run = run_program(WORKER, {"--bogus"});
  EXPECT_EQ(run.err.rfind("Usage: voice-worker", 0), 0u) << run.err;
}

TEST(VoiceWorkerCli, ListDevicesPrintsOneJsonArrayLine) {
  const ProgramRun run = run_program(WORKER, {"--list-devices"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
  const nlohmann::ordered_json devices = nlohmann::ordered_json::parse(run.out);
  ASSERT_TRUE(devices.is_array());
  for (const auto& device : devices) {
    ASSERT_EQ(device.size(), 2u) << device.dump();
    EXPECT_EQ(device.begin().key(), "id");
    EXPECT_TRUE(device["id"].is_number_integer());
    EXPECT_TRUE(device["name"].is_string());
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
