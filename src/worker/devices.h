// The input devices of the audio library (PortAudio).
#pragma once

#include <string>
#include <vector>

#include "common/json_writer.h"

namespace voice {

struct InputDevice {
  int id = 0;  // index in PortAudio's full device list, output-only devices counted
  std::string name;
  bool operator==(const InputDevice&) const = default;
};

Json to_json(const InputDevice& device);
Json to_json(const std::vector<InputDevice>& devices);

// Initialises PortAudio on the first call only; later calls do nothing, so the
// device list stays what PortAudio saw then. Throws std::runtime_error with
// PortAudio's text on failure (a failed initialisation is retried next time).
void init_audio_library();

// Ends PortAudio and initialises it again, so that its device list is read
// from the system anew. Only while no stream is open: ending PortAudio closes
// every stream. May block as long as the audio system does. Failures throw
// std::runtime_error, and the library is then left uninitialised.
void reinitialise_audio_library();

// The devices with at least one input channel, in PortAudio's order; names
// that are not valid UTF-8 have their ill-formed bytes replaced.
// Initialises PortAudio when needed; failures throw std::runtime_error.
std::vector<InputDevice> devices();

}  // namespace voice
