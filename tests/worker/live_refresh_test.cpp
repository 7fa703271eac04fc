// A microphone that appears after start: PulseAudio's ALSA plugin lists a PCM
// from $HOME/.asoundrc as one more device once PortAudio is initialised again,
// as a headset plugged in while the game runs.
#include <cmath>

#include "microphone_worker.h"

namespace voice::live {
namespace {

using testing::ChildProcess;

std::optional<int> id_of(const Json& status, const std::string& name) {
  for (const auto& device : status["devices"])
    if (device["name"] == name) return device["id"].get<int>();
  return std::nullopt;
}

class LiveRefresh : public StartedMicrophoneWorkerTest {
 protected:
  std::optional<Received> refresh_until(const std::function<bool(const Json&)>& accept) {
    peer.send(peer.message("refresh_devices"));
    return peer.wait_status(accept, 5.0);
  }

  void close(const Json& control) {
    peer.send(control);
    ASSERT_TRUE(peer.wait_status([](const Json& j) { return is_status(j, "disabled"); }, 5.0));
  }
};

TEST_F(LiveRefresh, ListsADeviceAddedAfterStartOnceTheMicrophoneIsClosed) {
  const Json before = peer.log().back().json;
  ASSERT_TRUE(id_of(before, "default")) << before.dump();
  open(peer.control(1, true));
  mic.plug_in_headset();

  // PortAudio cannot read the devices anew under an open stream: the list and
  // the stream stay as they are.
  const double asked = monotonic_seconds();
  peer.send(peer.message("refresh_devices"));
  while (monotonic_seconds() < asked + 0.5) peer.next(0.05);
  for (const Received& r : peer.log()) {
    if (r.at < asked || r.json["type"] != "status") continue;
    EXPECT_TRUE(is_status(r.json, "ready", "Слушаю")) << r.bytes;
    EXPECT_EQ(r.json["devices"], before["devices"]);
  }

  close(peer.control(1, false));
  auto listed = refresh_until([](const Json& j) { return id_of(j, "headset").has_value(); });
  ASSERT_TRUE(listed) << peer.log().back().bytes;
  EXPECT_TRUE(is_status(listed->json, "disabled", "Микрофон выключен")) << "a refresh changes no state";
  for (const char* name : {"pulse", "default"}) EXPECT_EQ(id_of(listed->json, name), id_of(before, name)) << name;
}

// The game chose "default" by its id. A refresh then lists a new device in
// the place where PortAudio had "default" before; the id must still open
// "default", whose source hears the tone, and not the new device, whose source
// is silent.
TEST_F(LiveRefresh, AChosenDeviceIsTheSameDeviceAfterARefresh) {
  ChildProcess quiet({"/usr/bin/pactl", "load-module", "module-null-sink", "sink_name=quiet", "rate=16000",
                      "channels=1", "format=s16le"},
                     mic.env());
  ASSERT_EQ(quiet.wait_exit(5.0), 0);
  const std::optional<int> chosen = id_of(peer.log().back().json, "default");
  ASSERT_TRUE(chosen);
  open(peer.control(1, true, "continuous", false, chosen));
  close(peer.control(1, false, "continuous", false, chosen));

  mic.plug_in_headset("quiet.monitor");
  auto listed = refresh_until([](const Json& j) { return id_of(j, "headset").has_value(); });
  ASSERT_TRUE(listed) << peer.log().back().bytes;
  EXPECT_EQ(id_of(listed->json, "default"), chosen) << listed->bytes;

  const Json control = peer.control(1, true, "continuous", false, chosen);
  open(control);
  std::vector<std::int16_t> tone(16000 * 2);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
  ChildProcess playing = mic.play(tone);
  auto heard = peer.wait_status([](const Json& j) { return j["level"].get<double>() > 0.05; }, 4.0);
  EXPECT_TRUE(heard) << "the chosen id opened a silent device: " << peer.log().back().bytes;
  playing.wait_exit(5.0);
}

}  // namespace
}  // namespace voice::live
