// The bytes the proxy writes before a body: the head of a relayed answer and
// the proxy's own error responses. Pure text functions.
#pragma once

#include <ctime>
#include <string>

namespace lumeway {

// The parts of the upstream's answer that reach the device; empty = absent.
struct UpstreamHead {
  int status = 0;
  std::string content_type;
  std::string content_length;
  std::string content_range;
};

// The standard reason phrase ("Partial Content"); "" for an unknown code.
std::string reason_phrase(int status);

// An IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t when);

// "HTTP/1.1 <status> <reason>", our identification and date, then
// Content-Type, Content-Length, Content-Range (each only when present) and
// "Accept-Ranges: bytes". `closing` adds "Connection: close", for a body
// whose end only the close of the connection marks.
std::string relay_head(const UpstreamHead& upstream, std::time_t now, bool closing);

// A complete error response: an HTML page naming the status (no body for a
// HEAD request), announcing that the connection closes.
std::string error_response(int status, bool head_request, std::time_t now);

}  // namespace lumeway
