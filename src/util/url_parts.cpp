/*
 * Cuts an address into views of the caller's text, which must outlive them. split_url() takes the
 * scheme off the front, ends the authority at the first "/", "?" or "#", then finds user
 * information, host and port inside it. url_scheme() and is_web_url() use the same scheme_part()
 * and so agree with it on what a scheme is, but do not apply its length limit.
 */
#include "util/url_parts.h"

#include <limits>

#include "util/ascii.h"

namespace lumeway {
namespace {

constexpr bool is_alpha(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
std::string_view scheme_part(std::string_view url) noexcept {
  std::size_t colon = url.find(':');
  // Only the first colon counts, so "tv.local:80/x" has the scheme "tv.local", while "/a:b" has
  // none.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return {};
  for (std::size_t i = 1; i < colon; ++i) {
    char c = url[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return url.substr(0, colon);
}

// Digits of a port; an empty one means "the scheme's default".
bool read_port(std::string_view text, std::optional<std::uint16_t>& port) noexcept {
  if (text.empty()) return true;
  unsigned long value = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so value stays at or below 655359 and no run of digits can
    // overflow it.
    if (value > std::numeric_limits<std::uint16_t>::max()) return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view url) noexcept {
  if (url.size() > MAX_URL_BYTES) return std::nullopt;
  UrlParts parts;
  parts.scheme = scheme_part(url);
  std::string_view rest = url;
  if (!parts.scheme.empty()) rest.remove_prefix(parts.scheme.size() + 1);
  if (!rest.starts_with("//")) {
    parts.path = rest;
    return parts;
  }
  rest.remove_prefix(2);
  parts.has_authority = true;
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // substr() throws when it starts past the end, which would end the program in a noexcept
  // function.
  parts.path = end == std::string_view::npos ? std::string_view() : rest.substr(end);

  // A user name or password may hold "@" only escaped, but the last "@" is
  // what every browser and libcurl split at.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.user_info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // "[::1]:80" has close at 4, which gives the host "::1" and leaves ":80" for the port.
    parts.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else {
    // The first colon ends the host, so an IPv6 address without brackets such as "::1" leaves ":1"
    // as its port and is refused.
    std::size_t colon = authority.find(':');
    parts.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (!read_port(port, parts.port)) return std::nullopt;
  return parts;
}

std::string url_scheme(std::string_view url) { return ascii_lower(scheme_part(url)); }

bool is_web_url(std::string_view url) {
  std::string scheme = url_scheme(url);
  return scheme == "http" || scheme == "https";
}

std::string host_in_lower_case(std::string_view host) {
  std::size_t percent = host.find('%');
  std::string lower = ascii_lower(host.substr(0, percent));
  if (percent != std::string_view::npos) lower += host.substr(percent);
  return lower;
}

}  // namespace lumeway
