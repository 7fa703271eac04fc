// The virtual microphone for tests; it lives with the tools, since
// voice-console's demo starts one too. Tests also see which streams record
// from it.
#pragma once

#include <vector>

#include "game_peer.h"
#include "tools/virtual_microphone/virtual_microphone.h"

namespace voice::testing {

class VirtualMicrophone : public tools::VirtualMicrophone {
 public:
  using tools::VirtualMicrophone::VirtualMicrophone;

  // The server's indices of the streams that record from the microphone now,
  // the keeper's excluded: a stream opened anew gets a new index. Never call
  // it while the server is frozen.
  std::vector<int> recording_streams() const;
};

}  // namespace voice::testing
