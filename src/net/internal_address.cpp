/*
 * Decides from text or bytes alone, with no name lookup, whether an address belongs to this
 * machine or a private network. The host check strips brackets and a final dot, looks for
 * localhost, then tries the text as IPv4 and last as IPv6, handing the parsed bytes to the
 * matching range check. The IPv6 check falls back on the IPv4 one when the last four bytes carry
 * an IPv4 address. Other names, and text neither parser accepts, come out as false.
 */
#include "net/internal_address.h"

#include <optional>

#include "net/ipv4.h"

namespace lumeway {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 4291 text: groups of 1-4 hex digits, at most one "::", an optional
// dotted IPv4 address as the last 32 bits; no zone.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  // The longest form is six groups of four digits with their colons (30) plus a 15-character
  // dotted address.
  constexpr std::size_t MAX_TEXT = 45;
  if (text.size() < 2 || text.size() > MAX_TEXT) return std::nullopt;
  std::array<std::uint16_t, 8> groups{};
  int count = 0;
  int gap = -1;  // where "::" stands, in groups
  std::size_t at = 0;
  if (text.starts_with("::")) {
    gap = 0;
    at = 2;
  }
  while (at < text.size()) {
    if (count == 8) return std::nullopt;
    std::size_t end = text.find(':', at);
    std::string_view part = text.substr(at, end == std::string_view::npos ? end : end - at);
    if (part.find('.') != std::string_view::npos) {
      if (end != std::string_view::npos || count > 6) return std::nullopt;
      auto v4 = parse_ipv4(part);
      if (!v4) return std::nullopt;
      groups[count++] = static_cast<std::uint16_t>(v4->bytes[0] << 8 | v4->bytes[1]);
      groups[count++] = static_cast<std::uint16_t>(v4->bytes[2] << 8 | v4->bytes[3]);
      at = text.size();
      break;
    }
    if (part.empty() || part.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
      int d = hex_digit(c);
      if (d < 0) return std::nullopt;
      value = value << 4 | static_cast<unsigned>(d);
    }
    groups[count++] = static_cast<std::uint16_t>(value);
    if (end == std::string_view::npos) {
      at = text.size();
      break;
    }
    at = end + 1;
    if (at < text.size() && text[at] == ':') {
      if (gap >= 0) return std::nullopt;
      gap = count;
      ++at;
    } else if (at == text.size()) {
      return std::nullopt;  // a lone ":" at the end
    }
  }
  // Without a gap all eight groups must be written; with one, at most seven, so "::" stands for at
  // least one zero group.
  if (gap < 0 ? count != 8 : count > 7) return std::nullopt;
  std::array<std::uint16_t, 8> full{};
  if (gap < 0) {
    full = groups;
  } else {
    // Groups after the gap move to the end: fe80::1 has count 2 and gap 1, so tail is 1 and the
    // last group lands in full[7].
    int tail = count - gap;
    for (int i = 0; i < gap; ++i) full[i] = groups[i];
    for (int i = 0; i < tail; ++i) full[8 - tail + i] = groups[gap + i];
  }
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(full[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(full[i] & 0xFF);
  }
  return bytes;
}

// `tail` must be lower case, since only `text` is folded.
bool ends_with_ignoring_case(std::string_view text, std::string_view tail) {
  if (text.size() < tail.size()) return false;
  text = text.substr(text.size() - tail.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != tail[i]) return false;
  }
  return true;
}

}  // namespace

bool is_internal_ipv4(const std::array<std::uint8_t, 4>& a) noexcept {
  // The masks test part of the second byte: 172.31 passes (31 & 0xF0 is 16) and 172.32 does not;
  // 100.64 to 100.127 pass.
  return a[0] == 0 || a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
         (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254) ||
         (a[0] == 100 && (a[1] & 0xC0) == 64);
}

bool is_internal_ipv6(const std::array<std::uint8_t, 16>& a) noexcept {
  bool first_ten_zero = true;
  for (int i = 0; i < 10; ++i) first_ten_zero = first_ten_zero && a[i] == 0;
  std::array<std::uint8_t, 4> v4{a[12], a[13], a[14], a[15]};
  if (first_ten_zero && a[10] == 0xFF && a[11] == 0xFF) return is_internal_ipv4(v4);
  if (first_ten_zero && a[10] == 0 && a[11] == 0) {
    // ::, ::1 and the old IPv4-compatible form.
    return (a[12] == 0 && a[13] == 0 && a[14] == 0) || is_internal_ipv4(v4);
  }
  return (a[0] & 0xFE) == 0xFC || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80);
}

bool is_internal_host(std::string_view host) noexcept {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.ends_with('.')) host.remove_suffix(1);  // a fully qualified name
  // The dot test accepts "a.localhost" but not "notlocalhost".
  if (ends_with_ignoring_case(host, "localhost") &&
      (host.size() == 9 || host[host.size() - 10] == '.')) {
    return true;
  }
  if (auto v4 = parse_ipv4(host)) return is_internal_ipv4(v4->bytes);
  if (host.find(':') == std::string_view::npos) return false;
  auto v6 = parse_ipv6(host);
  return v6 && is_internal_ipv6(*v6);
}

}  // namespace lumeway
