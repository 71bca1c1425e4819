// Addresses met relative to another (a renderer's control address, the
// target of a redirect) resolved as RFC 3986 says, and the host of an
// address.
#pragma once

#include <string>
#include <string_view>

namespace lumeway {

// The host of `url`: no user part, no port, no IPv6 brackets, in lower case
// but for an IPv6 zone; "" when the address names no host or split_url()
// cannot read it.
std::string url_host(std::string_view url);

// `reference` resolved against the absolute address `base` (RFC 3986).
// Throws std::runtime_error when either cannot be read as an address.
std::string resolve_url_reference(const std::string& base, const std::string& reference);

}  // namespace lumeway
