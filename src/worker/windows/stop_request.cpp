#include "worker/stop_request.h"

#include <windows.h>

#include <atomic>

namespace voice {
namespace {

std::atomic<void (*)()> stop_handler{nullptr};

// Runs on a thread that the system starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (auto stop = stop_handler.load()) stop();
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void on_stop_request(void (*stop)()) {
  stop_handler.store(stop);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace voice
