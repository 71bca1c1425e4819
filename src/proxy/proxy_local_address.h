// The local IPv4 address of the interface that faces a device.
#pragma once

#include <cstdint>
#include <string>

namespace lumeway {

// The UDP port aimed at; connecting a UDP socket sends nothing.
inline constexpr std::uint16_t PROBE_PORT = 9;

// Connects a UDP socket to (`host`, `port`) so that the system picks the
// route, and returns the socket's own address in dotted form. `host` is an
// IPv4 address or a name (resolved for IPv4). Throws std::runtime_error
// when it does not resolve or there is no route to it.
std::string local_address_facing(const std::string& host, std::uint16_t port = PROBE_PORT);

}  // namespace lumeway
