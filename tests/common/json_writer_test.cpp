/*
 * Pins the exact text of written JSON and the rounding of decimals. The writer's cases compare
 * whole strings, so spacing, key order, escapes and the form of numbers all count.
 */
#include "common/decimal.h"
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace voice {
namespace {

struct RealCase {
  double value;
  const char* text;
};

// Whole reals keep ".0", which tells them from integers. The cases sit on both sides of the switch
// to an exponent: 1e15 is written out and 1e16 is not, 0.0001 is and 1e-05 is not.
TEST(JsonWriter, RealsUseShortestRoundTripWithFractionOrExponent) {
  const RealCase cases[] = {
      {0.0, "0.0"},          {1.0, "1.0"},           {20.0, "20.0"},
      {0.35, "0.35"},        {1e-05, "1e-05"},       {0.0001, "0.0001"},
      {1e16, "1e+16"},       {123456789.0, "123456789.0"},
      {-0.0, "-0.0"},        {1e15, "1000000000000000.0"},
      {0.1 + 0.2, "0.30000000000000004"},           {-2.5e-7, "-2.5e-07"},
      {1.5e300, "1.5e+300"}, {1000.0, "1000.0"},    {260.12, "260.12"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_real(c.value), c.text) << c.text;
  // JSON has no NaN.
  EXPECT_EQ(write_json(Json(std::numeric_limits<double>::quiet_NaN())), "null");
}

TEST(JsonWriter, WritesEveryKindOnOneLineInKeyOrder) {
  Json record;
  record["type"] = "status";
  record["message"] = "Загрузка распознавания";
  record["level"] = 0.0;
  record["count"] = 3;
  record["ok"] = true;
  record["bad"] = false;
  record["missing"] = nullptr;
  // "b" stands before "a" on purpose: a writer that sorted its keys would fail here.
  record["nested"] = Json::array({Json::array({1, 2.5}), Json::object({{"b", 1}, {"a", Json::array()}})});
  record["empty"] = Json::object();
  EXPECT_EQ(write_json(record),
            "{\"type\": \"status\", \"message\": \"Загрузка распознавания\", \"level\": 0.0, "
            "\"count\": 3, \"ok\": true, \"bad\": false, \"missing\": null, "
            "\"nested\": [[1, 2.5], {\"b\": 1, \"a\": []}], \"empty\": {}}");
}

TEST(JsonWriter, EscapesQuotesBackslashesAndControlCharacters) {
  // The space after \x01 ends the escape; the "e" of "end" would otherwise count as another hex
  // digit.
  EXPECT_EQ(write_json(Json("say \"hi\"\\\n\t\x01 end")), "\"say \\\"hi\\\"\\\\\\n\\t\\u0001 end\"");
  EXPECT_EQ(write_json(Json("ёж fireball")), "\"ёж fireball\"");
}

// 0.125 and 0.375 are exact in binary, so they are true halves: 12.5 goes to 12 and 37.5 to 38.
TEST(DecimalRounding, HalvesGoToTheEvenDigitOfTheExactDouble) {
  const struct {
    double value;
    int decimals;
    double expected;
  } cases[] = {
      {0.125, 2, 0.12}, {0.375, 2, 0.38},  {0.98766, 4, 0.9877}, {260.0, 2, 260.0},
      {1.005, 2, 1.0},  // 1.005 is stored as 1.00499999999999989...
      {2.5, 0, 2.0},    {3.5, 0, 4.0},     {-0.125, 2, -0.12},   {-0.001, 2, 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(round_half_even(c.value, c.decimals), c.expected) << c.value;
  // -0.0 equals 0.0, so the loop above cannot see the sign of a zero.
  EXPECT_FALSE(std::signbit(round_half_even(-0.001, 2)));
}

}  // namespace
}  // namespace voice
