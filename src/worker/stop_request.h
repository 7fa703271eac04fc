// The user's or the system's request that the live worker stop.
#pragma once

namespace voice {

// From now on `stop` is called for each request to stop: SIGTERM and SIGINT on
// POSIX; on Windows a Ctrl+C or Ctrl+Break, the closing of its console, and the
// user's logoff or the system's shutdown. `stop` runs in a signal handler or on
// a thread of the system's, so it may only do what a signal handler may.
void on_stop_request(void (*stop)());

}  // namespace voice
