// Deliberate crashes for the tests of the crash report (crash_report.h): with
// `--test-fault KIND` the worker really faults once it listens. The option and
// the faults exist only in builds with VOICE_WORKER_TEST_FAULTS, never in the
// packaged worker; elsewhere commit_test_fault does nothing.
#pragma once

#include <string>
#include <vector>

namespace voice {

// Where the worker offers to fault: on its main thread before each captured
// frame is decoded, and in each guardian tick while the worker listens.
enum class FaultSite { decoding, guardian_listening };

// The kinds that `--test-fault` takes: "segv" (a write to an unmapped address
// while decoding), "stack-overflow" (endless recursion while decoding),
// "abort" (std::abort while decoding), "guardian-segv" (the write of "segv" in
// the guardian).
std::vector<std::string> test_fault_kinds();

// Commits the fault `kind` if it belongs to `site`; otherwise, and for an empty
// `kind`, returns at once.
void commit_test_fault(const std::string& kind, FaultSite site);

}  // namespace voice
