#include "worker/stop_request.h"

#include <csignal>

namespace voice {
namespace {

// Written once before the handlers are installed, read only by them.
void (*stop_handler)() = nullptr;

extern "C" void on_signal(int /*signal*/) {
  if (stop_handler != nullptr) stop_handler();
}

}  // namespace

void on_stop_request(void (*stop)()) {
  stop_handler = stop;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace voice
