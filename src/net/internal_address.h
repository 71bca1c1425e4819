// Addresses of this machine and of private networks: where a web server on
// the Internet must not send the LAN proxy by a redirect (it would relay
// the answers of a service that only the local network can reach).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace lumeway {

// 0.0.0.0/8, 127.0.0.0/8 (loopback), 10.0.0.0/8, 172.16.0.0/12,
// 192.168.0.0/16 (private), 169.254.0.0/16 (link-local), 100.64.0.0/10
// (shared address space); bytes in network order.
bool is_internal_ipv4(const std::array<std::uint8_t, 4>& address) noexcept;

// :: and ::1, fc00::/7 (unique local), fe80::/10 (link-local), and an IPv4
// address mapped (::ffff:a.b.c.d) or embedded (::a.b.c.d) that is internal.
bool is_internal_ipv6(const std::array<std::uint8_t, 16>& address) noexcept;

// A host as a URL names it: an IP literal (an IPv6 one with or without
// brackets) in one of the ranges above, or "localhost" and names below it.
// Other names are false: only their resolution can tell.
bool is_internal_host(std::string_view host) noexcept;

}  // namespace lumeway
