#include "worker/crash_report.h"

namespace voice {

// Windows has no report yet: a crash there ends with the system's own
// fault dialog or Windows Error Reporting's dump, and the exit code.
void install_crash_report(std::string_view, std::string_view) {}

}  // namespace voice
