/*
 * Checks the conversion between UPnP time text of the form H:MM:SS and seconds, in both
 * directions. Parsing is strict and gives nullopt for text it does not accept, while writing
 * always yields whole seconds. The last test joins the two by parsing what was written.
 */
#include "renderers/upnp_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace lumeway {
namespace {

// Hours take one to nine digits, but minutes and seconds need exactly two and stay below 60. A
// fraction may be decimal or a quotient: 5.1/4 is 5 + 1/4 = 5.25. The quotient must be below one,
// so 4/4 is refused, as is a zero divisor.
TEST(UpnpTime, ReadsTimeTexts) {
  struct Case {
    const char* text;
    std::optional<double> seconds;
  } cases[] = {
      {"0:00:00", 0},
      {"0:01:23", 83},
      {"00:01:23", 83},
      {"1:02:03", 3723},
      {"100:00:00", 360000},  // hours over 99
      {"123456789:00:00", 123456789.0 * 3600},
      {"0:00:05.5", 5.5},
      {"0:00:05.125", 5.125},
      {"0:00:05.1/4", 5.25},  // F0/F1
      {"0:00:05.0/1", 5},
      // not a time
      {"NOT_IMPLEMENTED", std::nullopt},
      {"", std::nullopt},
      {"1:23", std::nullopt},
      {"83", std::nullopt},
      {"0:60:00", std::nullopt},
      {"0:00:60", std::nullopt},
      {"0:1:23", std::nullopt},
      {"0:01:2", std::nullopt},
      {"-0:00:01", std::nullopt},
      {"+0:00:01", std::nullopt},
      {" 0:00:01", std::nullopt},
      {"0:00:01 ", std::nullopt},
      {"0:00:01.", std::nullopt},
      {"0:00:01.x", std::nullopt},
      {"0:00:01.5/0", std::nullopt},
      {"0:00:01.4/4", std::nullopt},
      {"0:00:01.1/2/3", std::nullopt},
      {"1234567890:00:00", std::nullopt},  // more hour digits than a renderer means
      {"a:00:00", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_upnp_time(c.text);
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.seconds);
    }
  }
}

TEST(UpnpTime, WritesWholeSeconds) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {0, "0:00:00"},        {10, "0:00:10"},
      {83, "0:01:23"},       {83.999, "0:01:23"},  // fractions dropped, never rounded up
      {3723, "1:02:03"},     {359999.9, "99:59:59"},
      {360000, "100:00:00"}, {-3, "0:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(upnp_time_text(c.seconds), c.text);
    // Negative input is written as 0:00:00, so it cannot match its own floor. For 83.999 the text
    // 0:01:23 parses to 83, which is the floor.
    if (c.seconds >= 0) {
      EXPECT_EQ(parse_upnp_time(upnp_time_text(c.seconds)), std::floor(c.seconds));
    }
  }
}

}  // namespace
}  // namespace lumeway
