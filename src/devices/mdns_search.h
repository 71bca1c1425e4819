// Multicast DNS search for Google Cast receivers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumeway {

inline constexpr const char* MDNS_GROUP = "224.0.0.251";
inline constexpr std::uint16_t MDNS_PORT = 5353;

// One Cast device record of a search.
struct CastRecord {
  std::string location;  // "cast://<ip>:<port>"
  std::string name;
  std::string ip;
  std::string model;          // "" when none
  std::optional<bool> video;  // null when unknown
};

// The Cast receivers that answered within `timeout` seconds. Tests aim it at
// another address and port.
std::vector<CastRecord> mdns_find(double timeout = 2.5, const std::string& address = MDNS_GROUP,
                                  std::uint16_t port = MDNS_PORT);

}  // namespace lumeway
