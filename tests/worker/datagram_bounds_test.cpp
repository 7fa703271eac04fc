// What no datagram may do, in either direction: crash the worker by its
// nesting, be read in part when it is too long, or reach the game as text that
// is not UTF-8.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "worker/datagram.h"
#include "worker/utf8.h"
#include "worker_probe.h"

namespace voice {
namespace {

// Puts `depth` arrays around `inside`. control_with adds its own object outside them, so the total
// is one more: nested(31) makes 32 levels and nested(32) makes 33.
std::string nested(int depth, const std::string& inside = "") {
  return std::string(depth, '[') + inside + std::string(depth, ']');
}

// `count` empty objects side by side in one array.
std::string side_by_side(int count) {
  // The first object is written here and the loop adds the others, so a count of 0 would still
  // give one object.
  std::string out = "[{}";
  for (int i = 1; i < count; ++i) out += ", {}";
  return out + "]";
}

// `extra` goes in as raw JSON, so a string value has to bring its own quotes and escapes.
std::string control_with(const std::string& extra) {
  return R"({"type": "control", "session": "s", "generation": 1, "enabled": true, "x": )" + extra + "}";
}

TEST(Nesting, DeeperThanTheLimitIsRefusedBeforeParsing) {
  struct Case {
    std::string name;
    std::string bytes;
    bool accepted;
  };
  // In the row with objects, 30 arrays hold two nested objects and the control surrounds them all:
  // 33 levels, one too many.
  const Case cases[] = {
      // The control itself is the first level.
      {"32 levels: the limit", control_with(nested(31)), true},
      {"33 levels", control_with(nested(32)), false},
      {"8000 arrays deep: fits 16 KiB", control_with(nested(8000)), false},
      {"objects count too", control_with(nested(30, R"({"a": {"b": 1}})")), false},
      {"40 objects side by side are not nested", control_with(side_by_side(40)), true},
      {"brackets inside a string do not count", control_with('"' + std::string(100, '[') + '"'), true},
      {"an escaped quote does not end the string",
       control_with(R"("\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[")"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps length out of the verdict: 8000 arrays take 16000 bytes and still fit with the
    // control's keys, so a refusal here comes from the nesting.
    ASSERT_LE(c.bytes.size(), DATAGRAM_BYTES);
    EXPECT_EQ(parse_object(c.bytes).has_value(), c.accepted);
  }
}

TEST(ReadingPass, ADatagramLongerThanTheBufferIsDroppedWhole) {
  testing::GamePeer peer;
  double now = 10.0;
  auto worker = make_worker(peer, &now, "s");
  peer.aim_at(worker->port());
  // Its first 16384 bytes alone are a complete control.
  const std::string control = R"({"type": "control", "session": "s", "generation": 3, "enabled": true})";
  // Too long by exactly the control's own length, with spaces at the end. A reader that cut it at
  // the buffer's end would be left with valid JSON and would act on it.
  peer.send_raw(control + std::string(DATAGRAM_BYTES, ' '));
  peer.send_raw(control + std::string(DATAGRAM_BYTES - control.size(), ' '));  // exactly 16384 bytes
  // Lets both datagrams arrive, because the test makes a single reading pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::vector<Json> handed_on = WorkerProbe::read_pass(*worker);
  // Both datagrams carry generation 3, so it is the count that shows the long one was dropped.
  ASSERT_EQ(handed_on.size(), 1u) << "only the datagram that fits";
  EXPECT_EQ(handed_on[0]["generation"], 3);
}

TEST(Utf8, IllFormedBytesBecomeReplacementCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::string valid;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // A sequence that starts well and breaks off becomes one replacement, as E2 82 does. Where the
  // second byte is not allowed after the first, each byte is replaced: 80 may not follow E0, so E0
  // 80 AF gives three.
  const Case cases[] = {
      {"valid text is kept", "Микрофон 🎤 USB", "Микрофон 🎤 USB"},
      {"a stray continuation byte", "a\x80z", "a" + fffd + "z"},
      {"Latin-1 from a device driver", "Mikrofon f\xfcr USB", "Mikrofon f" + fffd + "r USB"},
      {"a truncated sequence is one replacement", "\xE2\x82", fffd},
      {"a truncated sequence before ASCII", "\xF0\x9F\x8E!", fffd + "!"},
      {"an overlong form", "\xC0\xAF", fffd + fffd},
      {"an overlong form of three bytes", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"an overlong form of four bytes", "\xF0\x80\x80\xAF", fffd + fffd + fffd + fffd},
      {"a lead byte past F4", "\xF5\x80\x80\x80", fffd + fffd + fffd + fffd},
      {"an encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << c.name;
}

TEST(Utf8, EveryDatagramIsValidWhateverTextItCarries) {
  const std::string sealed =
      seal(status_payload("error", "Микрофон недоступен: \xff\xfe", 0.0,
                          to_json(std::vector<InputDevice>{{1, "Headset \xe9"}}), "", ""),
           "s", 2);
  // valid_utf8 keeps valid text as it is, so equality means that the sealed bytes needed no
  // repair.
  EXPECT_EQ(valid_utf8(sealed), sealed);
  const std::optional<Json> read_back = parse_object(sealed);
  ASSERT_TRUE(read_back) << sealed;
  // FF and FE can neither start nor continue a sequence, so each becomes a replacement of its own.
  EXPECT_EQ((*read_back)["message"], "Микрофон недоступен: \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ((*read_back)["devices"][0]["name"], "Headset \xEF\xBF\xBD");
}

}  // namespace
}  // namespace voice
