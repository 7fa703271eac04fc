/*
 * Resolves each listed device to a lasting id and rebuilds the id-to-index map, which later
 * lookups read until the next listing replaces it.
 */
#include "worker/device_catalog.h"

#include <algorithm>
#include <set>

namespace voice {

std::vector<InputDevice> DeviceCatalog::name(const std::vector<InputDevice>& listed) {
  std::set<int> taken;
  for (const auto& [identity, id] : ids_) taken.insert(id);
  std::map<std::string, int> seen;
  std::vector<InputDevice> named;
  current_.clear();
  for (const InputDevice& device : listed) {
    const Identity identity{device.name, seen[device.name]++};
    auto known = ids_.find(identity);
    if (known == ids_.end()) {
      int id = device.id;
      // With ids 0, 1 and 2 taken, a new device at index 1 gets 3; unplugged devices stay in
      // `ids_`, so their ids remain taken.
      if (taken.contains(id)) id = std::max(*taken.rbegin(), device.id) + 1;
      known = ids_.emplace(identity, id).first;
      taken.insert(id);
    }
    named.push_back({known->second, device.name});
    current_[known->second] = device.id;
  }
  return named;
}

std::optional<int> DeviceCatalog::portaudio_index(int id) const {
  auto it = current_.find(id);
  if (it == current_.end()) return std::nullopt;
  return it->second;
}

}  // namespace voice
