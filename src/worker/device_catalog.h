// Device ids that the game can keep. PortAudio numbers devices by their place
// in a list that it builds when it is initialised, and a device plugged in
// later can take the place of another once the list is read again. The
// catalog gives each device an id for the life of the worker: its PortAudio
// index when first seen, or a number no other device has had when that index
// already belongs to another device. Devices are told apart by name, and
// devices of the same name by their order. Main thread only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "worker/devices.h"

namespace voice {

class DeviceCatalog {
 public:
  // `listed` (ids are PortAudio indices) with each device's lasting id; the
  // list is remembered for `portaudio_index`.
  std::vector<InputDevice> name(const std::vector<InputDevice>& listed);

  // Where the device with this id sits in PortAudio's current list, or
  // nothing when it was not in the last list named.
  std::optional<int> portaudio_index(int id) const;

 private:
  using Identity = std::pair<std::string, int>;  // name, and its count among earlier devices of that name
  std::map<Identity, int> ids_;                  // every device ever seen
  std::map<int, int> current_;                   // id -> PortAudio index, in the last list named
};

}  // namespace voice
