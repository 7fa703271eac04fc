/*
 * Pins down the JSON that passes between the game and the worker, in both directions. For incoming
 * text the tests go from single values to the object parser and then to the whole control reading,
 * which relies on the same rules for flags and whole numbers. For outgoing text, sample results
 * are turned to JSON, shaped into a payload and sealed with session and generation, and the final
 * bytes are compared. Key order, spacing and number format are therefore part of what is checked,
 * and a harmless-looking reordering of keys fails here.
 */
#include "worker/datagram.h"

#include <gtest/gtest.h>

#include <string>

#include "recognition/spell_result.h"

namespace voice {
namespace {

TEST(TruthRule, ReadsFlagsAsTheGameMeansThem) {
  struct Case {
    const char* json;
    bool truth;
  };
  // Emptiness and zero decide, not meaning: the strings "no" and "0" are true because they have
  // characters, and [0] is true because it has an element.
  const Case cases[] = {
      {"false", false}, {"null", false}, {"0", false},   {"0.0", false},  {"-0.0", false}, {"\"\"", false},
      {"[]", false},    {"{}", false},   {"true", true}, {"1", true},     {"-1", true},    {"0.5", true},
      {"\"no\"", true}, {"\"0\"", true}, {"[0]", true},  {"{\"a\": 0}", true},
  };
  for (const Case& c : cases) EXPECT_EQ(truthy(Json::parse(c.json)), c.truth) << c.json;
}

// The value counts, not the spelling: 3.0 and 1e3 are whole numbers although JSON parses them as
// reals. Strings, booleans and arrays are refused, not converted.
TEST(WholeNumber, AcceptsNumbersWithoutFraction) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> value;
  };
  // 9223372036854775807 is the largest value that fits the result type. One more, like 1e300, has
  // to give nothing, since a conversion out of range would yield a meaningless number.
  const Case cases[] = {
      {"3", 3},
      {"3.0", 3},
      {"-2", -2},
      {"5e0", 5},
      {"1e3", 1000},
      {"9223372036854775807", INT64_MAX},
      {"3.5", std::nullopt},
      {"\"3\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[3]", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"1e300", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(whole_number(Json::parse(c.json)), c.value) << c.json;
}

// An array that holds a control is refused like any other value that is not an object, and text
// left after the first object makes the whole input invalid. Failure is an empty result, not an
// exception that the caller must catch.
TEST(ParseObject, KeepsOnlyJsonObjects) {
  EXPECT_TRUE(parse_object(R"({"type": "control"})"));
  EXPECT_TRUE(parse_object(R"({"text": "огонь"})"));
  EXPECT_FALSE(parse_object(R"([{"type": "control"}])"));
  EXPECT_FALSE(parse_object("\"control\""));
  EXPECT_FALSE(parse_object("{\"type\": \"control\""));
  EXPECT_FALSE(parse_object(""));
  EXPECT_FALSE(parse_object("{\"text\": \"\xff\xfe\"}"));  // invalid UTF-8
  EXPECT_FALSE(parse_object("{\"session\": \"s\"}\n{}"));  // two values
}

TEST(ParseObject, ACutDatagramFailsToParse) {
  // About 20030 bytes in all, and the parser itself accepts that length. The first 16384 bytes end
  // among the x's, inside an open string, so the cut text cannot pass for a shorter message.
  std::string big = R"({"type": "control", "pad": ")" + std::string(20000, 'x') + R"("})";
  EXPECT_TRUE(parse_object(big));
  EXPECT_FALSE(parse_object(std::string_view(big).substr(0, DATAGRAM_BYTES)));
}

TEST(SessionAndType, MustBeStrings) {
  Json msg = {{"session", "abc"}, {"type", "control"}};
  EXPECT_TRUE(has_session(msg, "abc"));
  EXPECT_FALSE(has_session(msg, "abcd"));
  // A missing session does not match even an empty expected one, so absence is never taken for
  // equality.
  EXPECT_FALSE(has_session(Json{{"type", "control"}}, ""));
  // The number 1 is not converted to the text "1".
  EXPECT_FALSE(has_session(Json{{"session", 1}}, "1"));
  EXPECT_EQ(message_type(msg), "control");
  // A type that is missing or not a string reads as an empty string, so callers can compare the
  // result without checking for the key first.
  EXPECT_EQ(message_type(Json{{"type", 5}}), "");
  EXPECT_EQ(message_type(Json::object()), "");
}

// Two kinds of failure are kept apart. A bad generation gives no reading at all, while a bad
// device still gives a reading, with `device` empty and `device_valid` false. A caller has to look
// at that flag, because an empty device is also how the system's default is expressed.
TEST(ReadControl, ReadsEveryKeyByTheControlTable) {
  struct Case {
    const char* json;
    bool read;  // false: the generation makes the datagram ignored
    bool enabled;
    const char* mode;
    bool ptt;
    std::optional<int> device;
    bool device_valid;
  };
  // An absent mode is continuous but a null one is push-to-talk, so the reader has to tell a
  // missing key from a null value. The device 4294967296 is 2 to the power 32: cut down to 32 bits
  // it would become 0, which may be another device's id.
  const Case cases[] = {
      // "generation" decides whether the datagram is read at all.
      {R"({"generation": 3})", true, false, "continuous", false, std::nullopt, true},
      {R"({"generation": 3.0, "enabled": true})", true, true, "continuous", false, std::nullopt, true},
      {R"({"generation": 3.5, "enabled": true})", false, false, "", false, std::nullopt, false},
      {R"({"generation": "3"})", false, false, "", false, std::nullopt, false},
      {R"({"enabled": true})", false, false, "", false, std::nullopt, false},
      // "mode": only "continuous" is continuous; anything else given is push-to-talk.
      {R"({"generation": 1, "mode": "continuous"})", true, false, "continuous", false, std::nullopt, true},
      {R"({"generation": 1, "mode": "voice"})", true, false, "ptt", false, std::nullopt, true},
      {R"({"generation": 1, "mode": null})", true, false, "ptt", false, std::nullopt, true},
      {R"({"generation": 1, "mode": "hold"})", true, false, "ptt", false, std::nullopt, true},
      {R"({"generation": 1, "mode": "ptt", "ptt": 1})", true, false, "ptt", true, std::nullopt, true},
      // "enabled" by the truth rule, whatever the mode.
      {R"({"generation": 1, "enabled": 1})", true, true, "continuous", false, std::nullopt, true},
      {R"({"generation": 1, "enabled": "no"})", true, true, "continuous", false, std::nullopt, true},
      {R"({"generation": 1, "enabled": 0})", true, false, "continuous", false, std::nullopt, true},
      {R"({"generation": 1, "enabled": ""})", true, false, "continuous", false, std::nullopt, true},
      {R"({"generation": 1, "enabled": null})", true, false, "continuous", false, std::nullopt, true},
      {R"({"generation": 1, "enabled": false})", true, false, "continuous", false, std::nullopt, true},
      {R"({"generation": 1, "enabled": 1, "mode": "ptt"})", true, true, "ptt", false, std::nullopt, true},
      {R"({"generation": 1, "enabled": "no", "mode": "ptt"})", true, true, "ptt", false, std::nullopt, true},
      {R"({"generation": 1, "enabled": true, "mode": "voice"})", true, true, "ptt", false, std::nullopt, true},
      {R"({"generation": 1, "enabled": true, "mode": null})", true, true, "ptt", false, std::nullopt, true},
      {R"({"generation": 1, "enabled": 0, "mode": "ptt"})", true, false, "ptt", false, std::nullopt, true},
      {R"({"generation": 1, "enabled": "", "mode": "ptt"})", true, false, "ptt", false, std::nullopt, true},
      {R"({"generation": 1, "enabled": null, "mode": "ptt"})", true, false, "ptt", false, std::nullopt, true},
      {R"({"generation": 1, "mode": "ptt"})", true, false, "ptt", false, std::nullopt, true},
      // "device": absent or null is the system's default; else a whole number that fits an id.
      {R"({"generation": 1, "device": 2})", true, false, "continuous", false, 2, true},
      {R"({"generation": 1, "device": 2.0})", true, false, "continuous", false, 2, true},
      {R"({"generation": 1, "device": null})", true, false, "continuous", false, std::nullopt, true},
      {R"({"generation": 1, "device": "2"})", true, false, "continuous", false, std::nullopt, false},
      {R"({"generation": 1, "device": 2.5})", true, false, "continuous", false, std::nullopt, false},
      {R"({"generation": 1, "device": 4294967296})", true, false, "continuous", false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto reading = read_control(Json::parse(c.json));
    // Stops the test on a mismatch, because the checks below dereference the reading.
    ASSERT_EQ(reading.has_value(), c.read);
    // For a datagram that is ignored, the remaining columns are only fillers.
    if (!c.read) continue;
    EXPECT_EQ(reading->request.enabled, c.enabled);
    EXPECT_EQ(reading->request.mode, c.mode);
    EXPECT_EQ(reading->request.ptt, c.ptt);
    EXPECT_EQ(reading->request.device, c.device);
    EXPECT_EQ(reading->device_valid, c.device_valid);
  }
}

TEST(Payloads, StatusHasItsKeysInOrderAndRawUtf8) {
  Json devices = Json::array({Json{{"id", 1}, {"name", "pulse"}}});
  std::string bytes = seal(status_payload("loading", "Загрузка распознавания", 0.0, devices, "", ""), "s1", 0);
  EXPECT_EQ(bytes,
            R"({"type": "status", "state": "loading", "message": "Загрузка распознавания", "level": 0.0, )"
            R"("devices": [{"id": 1, "name": "pulse"}], "last_text": "", "last_reason": "", "session": "s1", )"
            R"("generation": 0})");
}

// A result with a measured confidence. It leaves `confidence_available` and `latency_basis` at
// their defaults, which the command test expects to come out as true and as the acoustic estimate.
SpellResult timed_result() {
  SpellResult r;
  r.kind = ResultKind::timed;
  r.accepted = true;
  r.word = r.text = r.candidate = "огонь";
  r.confidence = r.full_confidence = 0.9877;
  r.latency_ms = 123.45;
  r.source = "partial";
  return r;
}

// A result without a confidence: the flag is cleared and no number is set, which both payloads
// report as 0.0. A reader of the command needs the flag to tell this from a measured zero.
SpellResult raw_result() {
  SpellResult r;
  r.kind = ResultKind::raw;
  r.accepted = true;
  r.word = r.text = r.candidate = "вода";
  r.confidence_available = false;
  r.latency_ms = 260;
  r.source = "stable_raw_partial";
  r.latency_basis = SpellResult::RAW_LATENCY_BASIS;
  return r;
}

// Relies on the defaults for everything else: not accepted, no word and a confidence of 0.0.
SpellResult rejected_result() {
  SpellResult r;
  r.text = "привет мир";
  r.reason = SpellResult::REJECTED_REASON;
  return r;
}

TEST(Payloads, RecognitionOfEachKind) {
  // The source, the candidate and the latency are set in the sample results but do not appear in
  // the recognition datagram.
  EXPECT_EQ(seal(recognition_payload(to_json(timed_result())), "s", 2),
            R"({"type": "recognition", "accepted": true, "text": "огонь", "reason": "", "confidence": 0.9877, )"
            R"("session": "s", "generation": 2})");
  EXPECT_EQ(seal(recognition_payload(to_json(raw_result())), "s", 2),
            R"({"type": "recognition", "accepted": true, "text": "вода", "reason": "", "confidence": 0.0, )"
            R"("session": "s", "generation": 2})");
  EXPECT_EQ(seal(recognition_payload(to_json(rejected_result())), "s", 2),
            R"({"type": "recognition", "accepted": false, "text": "привет мир", )"
            R"("reason": "Слова заклинаний не распознаны", "confidence": 0.0, "session": "s", "generation": 2})");
  // Keys missing from the result are filled in, so the game finds the same set of keys each time.
  EXPECT_EQ(write_json(recognition_payload(Json{{"accepted", false}})),
            R"({"type": "recognition", "accepted": false, "text": "", "reason": "", "confidence": 0.0})");
}

TEST(Payloads, CommandOfTimedAndRawResults) {
  // The id and the recognition time come from the caller, not from the result. The latency keeps
  // its own number form: 123.45 here, and 260 without a fraction for the raw result below.
  EXPECT_EQ(seal(command_payload(to_json(timed_result()), 7, 1700000000123), "s", 1),
            R"({"type": "command", "id": 7, "word": "огонь", "recognized_at_ms": 1700000000123, )"
            R"("latency_ms": 123.45, "confidence": 0.9877, "latency_basis": "acoustic word-end estimate", )"
            R"("confidence_available": true, "session": "s", "generation": 1})");
  EXPECT_EQ(seal(command_payload(to_json(raw_result()), 8, 5), "s", 1),
            R"({"type": "command", "id": 8, "word": "вода", "recognized_at_ms": 5, "latency_ms": 260, )"
            R"("confidence": 0.0, "latency_basis": "hypothesis stability; not acoustic word-end", )"
            R"("confidence_available": false, "session": "s", "generation": 1})");
}

}  // namespace
}  // namespace voice
