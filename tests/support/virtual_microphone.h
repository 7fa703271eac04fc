// The virtual microphone for tests; it lives with the tools, since
// voice-console's demo starts one too.
#pragma once

#include "game_peer.h"
#include "tools/virtual_microphone/virtual_microphone.h"

namespace voice::testing {

using tools::VirtualMicrophone;

}  // namespace voice::testing
