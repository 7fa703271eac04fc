// Device ids that stay with their devices when PortAudio's list is read anew.
#include "worker/device_catalog.h"

#include <gtest/gtest.h>

namespace voice {
namespace {

using List = std::vector<InputDevice>;

// With nothing known yet, the ids equal PortAudio's indices, gaps included: 1 and 3 stay 1 and 3.
// Naming the same list again must not hand out new ids.
TEST(DeviceCatalog, IdsAreIndicesUntilTheListChanges) {
  DeviceCatalog catalog;
  const List first = {{1, "Microphone"}, {3, "Headset"}};
  EXPECT_EQ(catalog.name(first), first);
  EXPECT_EQ(catalog.name(first), first) << "the same list again";
  EXPECT_EQ(catalog.portaudio_index(3), 3);
  EXPECT_FALSE(catalog.portaudio_index(2)) << "an output-only device is no input";
}

TEST(DeviceCatalog, ADeviceKeepsItsIdAcrossReadings) {
  struct Case {
    const char* name;
    List before;
    List after;        // as PortAudio lists it after the re-reading
    List named;        // as the game sees it
  };
  // The numbers in `before` and `after` are PortAudio's indices, those in `named` are lasting ids.
  // In the first row "default" moves from index 1 to 2 but keeps id 1, so "headset", now at index
  // 1, gets the unused id 2.
  const Case cases[] = {
      {"a new device takes the place of the chosen one", {{0, "pulse"}, {1, "default"}},
       {{0, "pulse"}, {1, "headset"}, {2, "default"}}, {{0, "pulse"}, {2, "headset"}, {1, "default"}}},
      {"a device is unplugged: the others keep theirs", {{0, "Built-in"}, {1, "USB"}, {2, "Headset"}},
       {{0, "Built-in"}, {1, "Headset"}}, {{0, "Built-in"}, {2, "Headset"}}},
      {"devices of the same name keep their order", {{0, "USB"}, {1, "USB"}},
       {{0, "Webcam"}, {1, "USB"}, {2, "USB"}}, {{2, "Webcam"}, {0, "USB"}, {1, "USB"}}},
      {"two new devices land on used indices: each gets an id of its own", {{0, "Built-in"}, {1, "USB"}},
       {{0, "Dock"}, {1, "Headset"}, {2, "Built-in"}, {3, "USB"}},
       {{2, "Dock"}, {3, "Headset"}, {0, "Built-in"}, {1, "USB"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceCatalog catalog;
    // Called for its effect: the catalog remembers this list and matches the next one against it.
    catalog.name(c.before);
    const List named = catalog.name(c.after);
    EXPECT_EQ(named, c.named);
    // Names come back in PortAudio's order, so entry i is the same device in both lists and its id
    // has to lead to its current index.
    for (std::size_t i = 0; i < named.size(); ++i) EXPECT_EQ(catalog.portaudio_index(named[i].id), c.after[i].id);
  }
}

TEST(DeviceCatalog, AnUnpluggedDeviceHasNoIndexAndGetsItsIdBack) {
  DeviceCatalog catalog;
  catalog.name({{0, "Built-in"}, {1, "USB"}});
  catalog.name({{0, "Built-in"}});
  // Id 1 is still reserved for the absent "USB".
  EXPECT_FALSE(catalog.portaudio_index(1)) << "opening it fails instead of opening another device";
  catalog.name({{0, "Dock"}, {1, "Built-in"}});
  // Index 1 is now "Built-in", but id 1 still means "USB"; treating ids as indices would open the
  // wrong device. "Dock" gets id 2.
  EXPECT_EQ(catalog.portaudio_index(1), std::nullopt) << "a new device never takes a known device's id";
  const List back = catalog.name({{0, "Built-in"}, {1, "Dock"}, {2, "USB"}});
  // "USB" is recognised by its name and gets id 1 back at index 2, while "Dock" keeps id 2
  // although its index is now 1.
  EXPECT_EQ(back, (List{{0, "Built-in"}, {2, "Dock"}, {1, "USB"}}));
}

}  // namespace
}  // namespace voice
