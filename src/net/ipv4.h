// IPv4 addresses and endpoints as plain values, so that code above the
// socket layer needs no system header.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumeway {

struct Ipv4Address {
  std::array<std::uint8_t, 4> bytes{};  // in network order: 192.168.1.2 is {192, 168, 1, 2}

  bool is_multicast() const noexcept { return (bytes[0] >> 4) == 0xE; }  // 224.0.0.0/4
  // Dotted decimal.
  std::string text() const;
  bool operator==(const Ipv4Address&) const = default;
};

// Four decimal parts 0..255 joined by dots, as inet_pton reads them: no
// leading zeros, signs, blanks or shorter forms. nullopt for anything else.
std::optional<Ipv4Address> parse_ipv4(std::string_view text);

struct Ipv4Endpoint {
  Ipv4Address address;
  std::uint16_t port = 0;
};

}  // namespace lumeway
