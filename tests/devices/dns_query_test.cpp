/*
 * Pins the Cast search query byte for byte, then parses it with the DNS reader.
 */
#include "devices/dns_query.h"

#include <gtest/gtest.h>

#include <vector>

#include "devices/dns_reader.h"

namespace lumeway {
namespace {

TEST(DnsQueryTest, IsTheExactCastQuery) {
  const std::vector<std::uint8_t> expected = {
      0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x5f,
      0x67, 0x6f, 0x6f, 0x67, 0x6c, 0x65, 0x63, 0x61, 0x73, 0x74, 0x04, 0x5f, 0x74, 0x63,
      0x70, 0x05, 0x6c, 0x6f, 0x63, 0x61, 0x6c, 0x00, 0x00, 0x0c, 0x00, 0x01};
  auto query = cast_query();
  EXPECT_EQ(std::vector<std::uint8_t>(query.begin(), query.end()), expected);
  // Our own reader sees one question and no records in it.
  EXPECT_EQ(dns_name(query, 12),
            (std::pair<std::string, std::size_t>{"_googlecast._tcp.local", 36}));
  EXPECT_TRUE(dns_records(query).empty());
}

}  // namespace
}  // namespace lumeway
