// A worker that dies of a fault leaves a report on standard error and dies by
// the same signal: real workers on the virtual microphone, crashed through
// --test-fault (test builds only) or by a signal from outside.
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <regex>
#include <sstream>

#include "microphone_worker.h"
#include "program_run.h"
#include "worker/crash_report.h"
#include "worker/test_fault.h"

namespace voice::live {
namespace {

struct CrashCase {
  std::string fault;  // --test-fault; empty: the test sends `sig` with kill
  int sig;
  std::string signal_line;  // a regular expression
  std::string thread;       // as Linux shows it: the first 15 bytes of the name
  std::string frame;        // a function that the backtrace must name; empty: none
};

// The report's lines, from its first marker to the end of the output.
std::vector<std::string> report_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    inside = inside || line == CRASH_REPORT_BEGIN;
    if (inside) lines.push_back(line);
  }
  return lines;
}

class CrashReport : public MicrophoneWorkerTest {
 protected:
  // Starts a worker with `extra_args`, opens its microphone and waits for it to end.
  std::optional<int> crash(GamePeer& peer, const CrashCase& c) {
    testing::WorkerLaunch launch = with_model(model);
    launch.env = mic.env();
    if (!c.fault.empty()) launch.extra_args = {"--test-fault", c.fault};
    if (!start_ready_worker(peer, model, launch)) return std::nullopt;
    if (c.fault.empty()) {
      peer.worker().signal(c.sig);
    } else {
      peer.send(peer.control(1, true));
    }
    return peer.worker().wait_exit(20.0);
  }
};

TEST_F(CrashReport, AFatalSignalIsReportedAndTheWorkerDiesByIt) {
  const std::string pid = std::to_string(::getpid());
  std::vector<CrashCase> cases = {
      {"", SIGBUS, "signal: SIGBUS \\(7\\), sent by process " + pid, "voice-worker", ""},
  };
  if (test_fault_kinds().empty()) {
    std::cout << "built without VOICE_WORKER_TEST_FAULTS: only the signal from outside is tried\n";
  } else {
    const std::string not_mapped = ", address 0x10 \\(address not mapped\\)";
    cases.push_back({"segv", SIGSEGV, "signal: SIGSEGV \\(11\\)" + not_mapped, "voice-worker", "drain_audio"});
    cases.push_back({"guardian-segv", SIGSEGV, "signal: SIGSEGV \\(11\\)" + not_mapped, "voice-ownership", "guardian"});
    cases.push_back({"abort", SIGABRT, "signal: SIGABRT \\(6\\), raised by the worker itself", "voice-worker",
                     "drain_audio"});
    // The stack is gone: the report runs on the stack set aside for it.
    cases.push_back({"stack-overflow", SIGSEGV, "signal: SIGSEGV \\(11\\), address 0x[0-9a-f]+ \\(.*\\)",
                     "voice-worker", ""});
  }
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.fault.empty() ? "kill -" + std::to_string(c.sig) : "--test-fault " + c.fault);
    GamePeer peer;
    const std::optional<int> exit_code = crash(peer, c);
    const std::string output = testing::read_text(peer.worker_log());
    EXPECT_EQ(exit_code, 128 + c.sig) << output;

    const std::vector<std::string> lines = report_lines(output);
    ASSERT_GE(lines.size(), 8u) << output;
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(c.signal_line))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("thread: " + c.thread + " \\(tid [0-9]+\\)"))) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(version: \d+\.\d+\.\d+ \(commit [0-9a-f]+(\+changes)?\))")))
        << lines[3];
    EXPECT_EQ(lines[4], "model: " + model);
    EXPECT_EQ(lines[5], "backtrace:");
    // The last line the worker wrote; nothing after it.
    EXPECT_EQ(lines.back(), CRASH_REPORT_END) << output;
    const std::vector<std::string> frames(lines.begin() + 6, lines.end() - 1);
    EXPECT_GE(frames.size(), 3u) << output;
    for (const std::string& frame : frames) EXPECT_NE(frame.find("[0x"), std::string::npos) << frame;
    if (!c.frame.empty()) {
      EXPECT_TRUE(std::any_of(frames.begin(), frames.end(),
                              [&](const std::string& f) { return f.find(c.frame) != std::string::npos; }))
          << "no frame names " << c.frame << ":\n" << output;
    }
  }
}

}  // namespace
}  // namespace voice::live
