/*
 * Supplies the fixed search request and extracts the description address from an answer. The
 * answer is first turned into valid UTF-8, then walked line by line until the header name matches,
 * and first_token cuts out the value.
 */
#include "devices/ssdp_message.h"

#include <cstddef>

#include "util/ascii.h"
#include "util/utf8_text.h"

namespace lumeway {
namespace {

constexpr std::string_view SEARCH_DATAGRAM =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 2\r\n"
    "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
    "\r\n";
static_assert(SEARCH_DATAGRAM.size() == 129);

constexpr std::string_view LOCATION_NAME = "location:";

// The first run of non-white-space at or after `pos`, empty when none.
std::string_view first_token(std::string_view text, std::size_t pos) {
  std::size_t begin = pos;
  while (begin < text.size()) {
    // The decoder moves `next` past a character, so `begin` follows only once that character
    // proved to be white space.
    std::size_t next = begin;
    if (!is_unicode_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  while (end < text.size()) {
    std::size_t next = end;
    if (is_unicode_space(next_code_point(text, next))) break;
    end = next;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

std::string_view ssdp_search_datagram() noexcept { return SEARCH_DATAGRAM; }

std::optional<std::string> ssdp_answer_location(std::string_view datagram) {
  const std::string text = utf8_lossy(datagram);
  std::size_t line = 0;
  // After a final line feed `line` equals the size, where substr still gives an empty view instead
  // of throwing.
  while (line <= text.size()) {
    std::string_view rest = std::string_view(text).substr(line);
    if (starts_with_ignoring_ascii_case(rest, LOCATION_NAME)) {
      std::string_view address = first_token(text, line + LOCATION_NAME.size());
      if (address.empty()) return std::nullopt;
      // Copied, because the view points into `text`, which ends with this call.
      return std::string(address);
    }
    std::size_t lf = text.find('\n', line);
    if (lf == std::string::npos) break;
    line = lf + 1;
  }
  return std::nullopt;
}

}  // namespace lumeway
