// SSDP search for UPnP MediaRenderers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumeway {

inline constexpr const char* SSDP_GROUP = "239.255.255.250";
inline constexpr std::uint16_t SSDP_PORT = 1900;

// The description addresses that answered within `timeout` seconds, in order
// of first answer. Throws TvError "no_network" when the search cannot be sent.
// Tests aim it at another address and port.
std::vector<std::string> ssdp_find(double timeout = 3.0, const std::string& address = SSDP_GROUP,
                                   std::uint16_t port = SSDP_PORT);

}  // namespace lumeway
