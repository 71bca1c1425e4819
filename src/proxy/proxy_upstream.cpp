#include "proxy/proxy_upstream.h"

#include "util/ascii.h"

// The parts of the upstream relay that do not depend on the HTTP library
// (the proxy's own client or libcurl on POSIX, WinHTTP on Windows).
namespace lumeway {

int parse_status_line(std::string_view line) {
  if (!line.starts_with("HTTP/")) return 0;
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    char c = line[i];
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

void keep_first_value(std::string& slot, std::string_view value) {
  if (!slot.empty()) return;
  for (char c : value) {
    if (is_ascii_control(c) && c != '\t') return;
  }
  slot = std::string(value);
}

std::string valid_length(std::string_view value) {
  if (value.empty() || value.size() > 19) return "";
  for (char c : value) {
    if (c < '0' || c > '9') return "";
  }
  return std::string(value);
}

}  // namespace lumeway
