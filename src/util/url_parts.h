// Taking an address apart into scheme, user information, host, port and the
// rest (RFC 3986's generic syntax). Only splits: nothing is decoded,
// resolved or checked against a list of schemes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumeway {

// Longer addresses are not read; no address the host meets comes close.
inline constexpr std::size_t MAX_URL_BYTES = 64 * 1024;

// Views into the text that was split.
struct UrlParts {
  std::string_view scheme;            // as written; "" when the text has none
  bool has_authority = false;         // "//" followed the scheme
  std::string_view user_info;         // before the last "@" of the authority
  std::string_view host;              // without IPv6 brackets; may be ""
  std::optional<std::uint16_t> port;  // none when absent or empty
  std::string_view path;              // the rest: path, query and fragment
};

// nullopt when the address is longer than MAX_URL_BYTES or its authority
// cannot be read: an IPv6 host without its closing bracket or with text
// after it other than a port, a port that is not a number up to 65535.
std::optional<UrlParts> split_url(std::string_view url) noexcept;

// The scheme of `url` in lower case, "" when it has none.
std::string url_scheme(std::string_view url);

// True when `url` has the scheme http or https (any case).
bool is_web_url(std::string_view url);

// `host` in lower case, but for an IPv6 zone ("%eth0"), which keeps its case.
std::string host_in_lower_case(std::string_view host);

}  // namespace lumeway
