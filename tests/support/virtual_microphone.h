// The virtual microphone for tests; it lives with the tools, since
// voice-console's demo starts one too. For tests it also keeps real time on a
// busy machine and shows which streams record from it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "game_peer.h"
#include "tools/virtual_microphone/virtual_microphone.h"

namespace voice::testing {

// Raises the calling thread's priority where the system allows it (as root
// or with CAP_SYS_NICE; elsewhere nothing changes), and gives it back when it
// goes: programs started from the thread meanwhile inherit it. Where Linux
// shares the processor between sessions first (autogroup), a thread's
// priority counts only inside its session, so the session's group is raised
// too: busy work started from another shell would otherwise get as much time
// as the whole test run.
class RealtimePriority {
 public:
  RealtimePriority();
  ~RealtimePriority();
  RealtimePriority(const RealtimePriority&) = delete;
  RealtimePriority& operator=(const RealtimePriority&) = delete;

 private:
  int nice_before_ = 0;
  std::optional<int> group_nice_before_;
};

// The server, the keeper, the players and every program the test starts after
// the microphone (the worker, the console, Godot) run with the raised
// priority, so audio played in real time keeps real time beside busy work.
class VirtualMicrophone : private RealtimePriority, public tools::VirtualMicrophone {
 public:
  using tools::VirtualMicrophone::VirtualMicrophone;

  // The server's indices of the streams that record from the microphone now,
  // the keeper's excluded: a stream opened anew gets a new index. Never call
  // it while the server is frozen.
  std::vector<int> recording_streams() const;

  // Writes an ALSA PCM "headset" that records `source` of this server (its
  // default source when empty) into the .asoundrc of env()'s HOME: PortAudio
  // lists it once it initialises again, as a headset plugged in while the game runs.
  void plug_in_headset(const std::string& source = "") const;
};

}  // namespace voice::testing
