/*
 * Checks how a command line turns into either a set of options or an exit code with text for the
 * two output streams. One table of bad command lines feeds two parameterized tests: the first
 * calls parse_options in this process, the second runs the built program with the same arguments,
 * so both must give the same status and message. The remaining tests call parse_options directly
 * for help, for accepted values and for the modes that need no port, session or parent process.
 */
#include "worker/options.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_run.h"

namespace voice {
namespace {

using Args = std::vector<std::string>;

// The smallest complete live command line. Cases append to it, so the appended argument is the one
// thing that can cause the error.
const Args LIVE = {"--client-port", "5000", "--session", "abc", "--parent-pid", "42"};

// Takes `base` by value, so LIVE itself stays unchanged. The extra arguments go last: with(LIVE,
// {"--bogus"}) gives seven arguments, the unknown one at the end.
Args with(Args base, const Args& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// The name becomes part of the GoogleTest name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct UsageCase {
  const char* name;
  Args args;
  const char* message;  // part of the error line
};

// Both TEST_P bodies run for each row, so a new row is checked in this process and against the
// program.
class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrors, PrintUsageAndOneErrorLineAndExitTwo) {
  const ParseOutcome outcome = parse_options(GetParam().args);
  EXPECT_FALSE(outcome.options);
  EXPECT_EQ(outcome.exit_code, 2);
  EXPECT_EQ(outcome.out, "");
  // Searching backwards from position 0 can match only at the start, so this is a "starts with"
  // check.
  EXPECT_EQ(outcome.err.rfind("Usage: voice-worker", 0), 0u) << outcome.err;
  // The text after the usage line. Without any newline, npos + 1 wraps to 0 and the whole text is
  // kept; it then holds no newline and the count below fails.
  const std::string last_line = outcome.err.substr(outcome.err.find('\n') + 1);
  EXPECT_EQ(std::count(last_line.begin(), last_line.end(), '\n'), 1) << outcome.err;
  // Looks past the usage line, so an option name mentioned there cannot satisfy the check.
  EXPECT_NE(last_line.find(GetParam().message), std::string::npos) << outcome.err;
}

// The program itself says the same and ends with status 2.
TEST_P(UsageErrors, TheProgramPrintsTheSameAndExitsTwo) {
  // parse_options takes the arguments without the program name, and run_program puts the program
  // in front itself, so one list serves both tests.
  const testing::ProgramRun run = testing::run_program(std::string(VOICE_WORKER_BUILD_DIR) + "/voice-worker",
                                                       GetParam().args);
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("Usage: voice-worker", 0), 0u) << run.err;
  EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
}

// Expected for absent values and also for port 0, pid 0 and an empty session, which count as not
// given rather than as malformed.
constexpr const char* REQUIRED = "client-port, session and parent-pid are required";

// The number rows sit at the limits: 2147483648 is one above the largest 32-bit int and 65536 one
// above the largest port. These must name the option at fault, while zero is a readable number and
// gets the REQUIRED message. The lambda at the end names each test after its row instead of its
// index.
INSTANTIATE_TEST_SUITE_P(
    Options, UsageErrors,
    ::testing::Values(
        UsageCase{"unknown_option", with(LIVE, {"--bogus"}), "--bogus"},
        UsageCase{"unknown_option_alone", {"--bogus"}, "--bogus"},
        UsageCase{"positional", with(LIVE, {"stray"}), "stray"},
        UsageCase{"port_text", {"--client-port", "x", "--session", "s", "--parent-pid", "1"}, "--client-port"},
        UsageCase{"port_real", {"--client-port", "5.0", "--session", "s", "--parent-pid", "1"}, "--client-port"},
        UsageCase{"port_hex", {"--client-port", "0x10", "--session", "s", "--parent-pid", "1"}, "--client-port"},
        UsageCase{"port_beyond_int", {"--client-port", "2147483648", "--session", "s", "--parent-pid", "1"},
                  "--client-port"},
        UsageCase{"port_empty", {"--client-port", "", "--session", "s", "--parent-pid", "1"}, "--client-port"},
        UsageCase{"pid_text", {"--client-port", "5", "--session", "s", "--parent-pid", "12ab"}, "--parent-pid"},
        UsageCase{"pid_real", {"--client-port", "9", "--session", "s", "--parent-pid", "1.5"}, "--parent-pid"},
        UsageCase{"pid_beyond_int", {"--client-port", "5", "--session", "s", "--parent-pid", "-99999999999"},
                  "--parent-pid"},
        UsageCase{"port_beyond_16_bits", {"--client-port", "65536", "--session", "s", "--parent-pid", "1"},
                  "--client-port"},
        UsageCase{"port_negative", {"--client-port", "-5", "--session", "s", "--parent-pid", "1"}, "--client-port"},
        UsageCase{"pid_negative", {"--client-port", "5", "--session", "s", "--parent-pid", "-1"}, "--parent-pid"},
        UsageCase{"port_needs_value", {"--client-port"}, "--client-port"},
        UsageCase{"nothing", {}, REQUIRED},
        UsageCase{"no_port", {"--session", "s", "--parent-pid", "1"}, REQUIRED},
        UsageCase{"no_session", {"--client-port", "5", "--parent-pid", "1"}, REQUIRED},
        UsageCase{"no_pid", {"--client-port", "5", "--session", "s"}, REQUIRED},
        UsageCase{"zero_port", {"--client-port", "0", "--session", "s", "--parent-pid", "1"}, REQUIRED},
        UsageCase{"zero_pid", {"--client-port", "5", "--session", "s", "--parent-pid", "0"}, REQUIRED},
        UsageCase{"empty_session", {"--client-port", "5", "--session", "", "--parent-pid", "1"}, REQUIRED},
        UsageCase{"model_only", {"--model", "/tmp/m"}, REQUIRED}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

// Help wins over errors: the third command line has an unknown option before --help and must still
// succeed, with nothing on the error stream.
TEST(Options, HelpPrintsDescriptionAndOptionsAndExitsZero) {
  for (const Args& args : {Args{"--help"}, Args{"-h"}, with(LIVE, {"--bogus", "--help"})}) {
    const ParseOutcome outcome = parse_options(args);
    EXPECT_FALSE(outcome.options);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.err, "");
    for (const char* text : {"Мерцалия — локальное распознавание", "--client-port", "--session", "--parent-pid",
                             "--model", "--list-devices", "--diagnostic-wav",
                             "Decode a test WAV without opening audio devices"}) {
      EXPECT_NE(outcome.out.find(text), std::string::npos) << text;
    }
  }
}

TEST(Options, LiveOptionsAreKept) {
  const ParseOutcome outcome = parse_options(with(LIVE, {"--model", "/srv/model"}));
  // Stops the test on failure, because the next line dereferences the options.
  ASSERT_TRUE(outcome.options) << outcome.err;
  const Options& options = *outcome.options;
  EXPECT_EQ(options.client_port, 5000);
  EXPECT_EQ(options.session, "abc");
  EXPECT_EQ(options.parent_pid, 42);
  EXPECT_EQ(options.model, "/srv/model");
  EXPECT_FALSE(options.list_devices);
  EXPECT_TRUE(options.diagnostic_wav.empty());
}

// A leading zero does not mean octal, so 010 is 10 and not 8. A plus sign is accepted, and
// 2147483647 is the largest 32-bit int, still in range for the pid.
TEST(Options, WholeNumbersAreDecimal) {
  const ParseOutcome outcome =
      parse_options({"--client-port=010", "--session", "s", "--parent-pid", "+2147483647"});
  ASSERT_TRUE(outcome.options) << outcome.err;
  EXPECT_EQ(outcome.options->client_port, 10);
  EXPECT_EQ(outcome.options->parent_pid, 2147483647);
}

// Both spellings, with a space and with "=", add to one list. Having b.wav before a.wav shows that
// the list is not sorted, and "c d.wav" that a space does not split a name.
TEST(Options, RepeatedDiagnosticWavKeepsOrderAndNeedsNoLiveOptions) {
  const ParseOutcome outcome =
      parse_options({"--diagnostic-wav", "b.wav", "--diagnostic-wav=a.wav", "--diagnostic-wav", "c d.wav"});
  ASSERT_TRUE(outcome.options) << outcome.err;
  EXPECT_EQ(outcome.options->diagnostic_wav, (std::vector<std::string>{"b.wav", "a.wav", "c d.wav"}));
}

// The second name is not taken by the option; it is left as a stray positional argument, a usage
// error.
TEST(Options, DiagnosticWavTakesOneFileEach) {
  const ParseOutcome outcome = parse_options({"--diagnostic-wav", "a.wav", "b.wav"});
  EXPECT_FALSE(outcome.options);
  EXPECT_EQ(outcome.exit_code, 2);
}

TEST(Options, SideModesNeedNoLiveOptions) {
  const ParseOutcome list = parse_options({"--list-devices"});
  ASSERT_TRUE(list.options) << list.err;
  EXPECT_TRUE(list.options->list_devices);

  // Port 0 alone would bring the REQUIRED error, but a side mode lifts that demand. Both modes may
  // be given together, and the parser keeps both rather than choosing.
  const ParseOutcome both = parse_options({"--list-devices", "--diagnostic-wav", "x.wav", "--client-port", "0"});
  ASSERT_TRUE(both.options) << both.err;
  EXPECT_TRUE(both.options->list_devices);
  EXPECT_EQ(both.options->diagnostic_wav, std::vector<std::string>{"x.wav"});
}


}  // namespace
}  // namespace voice
