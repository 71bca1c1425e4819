// Which device connections a proxy server keeps when a new one comes: a cap
// per remote address well below the server's, so that one host on the LAN
// cannot take every slot from the TV, and room made by closing an idle
// connection rather than refusing the newcomer. A connection that is
// sending a response is never the one closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumeway {

// Connections one remote address holds on one server at a time.
inline constexpr std::size_t MAX_CONNECTIONS_PER_ADDRESS = 16;

struct OpenConnection {
  std::uint64_t id = 0;
  std::string peer;                                    // the remote address
  bool responding = false;                             // a request is being answered
  std::chrono::steady_clock::time_point idle_since{};  // when not responding
};

struct Admission {
  bool admit = false;
  std::optional<std::uint64_t> close;  // to close first, to make room
};

// For a newcomer from `peer`, given the connections open now (each counted
// once; those already being closed left out): at the per-address cap, the
// longest-idle of that address's connections goes; at the server's cap
// `max_total`, the longest-idle of all. Refused when there is none to close.
Admission admit_connection(const std::vector<OpenConnection>& open, const std::string& peer,
                           std::size_t max_per_address, std::size_t max_total);

}  // namespace lumeway
