/*
 * Checks that the IPv4 parser takes four plain decimal parts and nothing else, and that the parsed
 * address prints back and knows the multicast range.
 */
#include "net/ipv4.h"

#include <gtest/gtest.h>

namespace lumeway {
namespace {

TEST(Ipv4, ReadsOnlyDottedDecimal) {
  struct Case {
    const char* text;
    std::optional<Ipv4Address> expected;
  };
  const Case cases[] = {
      {"239.255.255.250", Ipv4Address{{239, 255, 255, 250}}},
      {"0.0.0.0", Ipv4Address{{0, 0, 0, 0}}},
      {"127.0.0.1", Ipv4Address{{127, 0, 0, 1}}},
      {"256.1.1.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"01.2.3.4", std::nullopt},  // leading zeros read as octal elsewhere
      {"1.2.3.4 ", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1..3.4", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"1.2.3.1000", std::nullopt},
      {"a.b.c.d", std::nullopt},
      {"", std::nullopt},
      {"::1", std::nullopt},
  };
  // Comparing the optionals covers both outcomes: a refused text must equal nullopt, an accepted
  // one must match in all four bytes.
  for (const Case& c : cases) EXPECT_EQ(parse_ipv4(c.text), c.expected) << c.text;
}

TEST(Ipv4, TextAndMulticastRange) {
  EXPECT_EQ(Ipv4Address({10, 0, 0, 255}).text(), "10.0.0.255");
  EXPECT_TRUE(parse_ipv4("224.0.0.251")->is_multicast());
  EXPECT_TRUE(parse_ipv4("239.255.255.250")->is_multicast());
  EXPECT_FALSE(parse_ipv4("223.255.255.255")->is_multicast());
  EXPECT_FALSE(parse_ipv4("240.0.0.1")->is_multicast());
}

}  // namespace
}  // namespace lumeway
