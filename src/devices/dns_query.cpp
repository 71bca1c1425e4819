/*
 * Builds the Cast search query byte by byte in network order, high byte first: a header announcing
 * one question, then the name as length-prefixed labels closed by a zero byte, then type and
 * class.
 */
#include "devices/dns_query.h"

#include <string_view>

namespace lumeway {

std::array<std::uint8_t, CAST_QUERY_SIZE> cast_query() {
  // The size must match the labels: 12 header bytes, 12 + 5 + 6 + 1 for the name and 4 for type
  // and class make 40.
  std::array<std::uint8_t, CAST_QUERY_SIZE> query{};
  std::size_t at = 0;
  auto put16 = [&](std::uint16_t v) {
    query[at++] = static_cast<std::uint8_t>(v >> 8);
    query[at++] = static_cast<std::uint8_t>(v & 0xFF);
  };
  put16(0);  // ID
  put16(0);  // flags: a standard query
  put16(1);  // QDCOUNT
  put16(0);  // ANCOUNT
  put16(0);  // NSCOUNT
  put16(0);  // ARCOUNT
  for (std::string_view label : {"_googlecast", "_tcp", "local"}) {
    query[at++] = static_cast<std::uint8_t>(label.size());
    for (char c : label) query[at++] = static_cast<std::uint8_t>(c);
  }
  query[at++] = 0;
  put16(12);  // PTR
  put16(1);   // IN
  return query;
}

}  // namespace lumeway
