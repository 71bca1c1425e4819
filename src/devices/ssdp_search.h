// SSDP search for UPnP MediaRenderers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumeway {

inline constexpr const char* SSDP_GROUP = "239.255.255.250";
inline constexpr std::uint16_t SSDP_PORT = 1900;
// Longest wait for one answer before the window is tested again (seconds).
inline constexpr double SSDP_RECEIVE_WAIT = 0.5;
// Answers are read up to this many bytes; the rest of a datagram is dropped.
inline constexpr std::size_t SSDP_MAX_DATAGRAM = 4096;
// The same search goes out again this many seconds into the window (when
// the window is that long): on Wi-Fi multicast is sent at the lowest rate
// and one lost datagram would hide every renderer.
inline constexpr double SSDP_RESEND_AT[] = {1.0, 2.0};
// Answers already waiting when the window ends are still read, up to this
// many: a busy computer may wake the search only after its end.
inline constexpr std::size_t SSDP_MAX_LATE_READS = 64;
// Distinct addresses kept from one search; a flood of made-up answers cannot
// grow the list (or the cost of the duplicate test) beyond this.
inline constexpr std::size_t SSDP_MAX_LOCATIONS = 256;

// The description addresses that answered within `timeout` seconds, in order
// of first answer; the search is sent at the start and at each SSDP_RESEND_AT
// inside the window. Throws CodedError "no_network" when the search cannot be sent;
// socket set-up and receive failures are thrown as std::system_error.
// Tests aim it at another address and port.
std::vector<std::string> ssdp_find(double timeout = 3.0, const std::string& address = SSDP_GROUP,
                                   std::uint16_t port = SSDP_PORT);

}  // namespace lumeway
