// The multicast DNS query of the Cast search.
#pragma once

#include <array>
#include <cstdint>

namespace lumeway {

inline constexpr std::size_t CAST_QUERY_SIZE = 40;

// A standard query (ID 0, flags 0) for PTR records of
// "_googlecast._tcp.local", class IN with the unicast-response bit clear.
std::array<std::uint8_t, CAST_QUERY_SIZE> cast_query();

}  // namespace lumeway
