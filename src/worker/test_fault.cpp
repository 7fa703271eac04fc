#include "worker/test_fault.h"

#include <cstdint>
#include <cstdlib>

namespace voice {
namespace {

#if VOICE_WORKER_TEST_FAULTS
// Not null: UBSan would stop at a null pointer before the fault. Read from a
// volatile, so that the compiler sees no constant address to warn about.
void write_to_unmapped_address() {
  volatile std::uintptr_t address = 16;
  *reinterpret_cast<volatile int*>(address) = 1;
}

// Each frame's bytes are used after the call, so no call becomes a jump.
[[gnu::noinline]] int recurse(volatile char* previous, long depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(previous[0] + 1);
  if (depth == 0) return frame[0];
  return recurse(frame, depth + 1) + frame[0];
}
#endif

}  // namespace

std::vector<std::string> test_fault_kinds() {
#if VOICE_WORKER_TEST_FAULTS
  return {"segv", "stack-overflow", "abort", "guardian-segv"};
#else
  return {};
#endif
}

void commit_test_fault(const std::string& kind, FaultSite site) {
#if VOICE_WORKER_TEST_FAULTS
  if (kind.empty()) return;
  if (site == FaultSite::guardian_listening) {
    if (kind == "guardian-segv") write_to_unmapped_address();
    return;
  }
  if (kind == "segv") write_to_unmapped_address();
  if (kind == "abort") std::abort();
  if (kind == "stack-overflow") {
    volatile char first[1] = {0};
    recurse(first, 1);
  }
#else
  (void)kind;
  (void)site;
#endif
}

}  // namespace voice
