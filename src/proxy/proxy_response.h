// The bytes the proxy writes before a body: the head of a relayed answer and
// the proxy's own error responses. Pure text functions.
#pragma once

#include <ctime>
#include <optional>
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

// What the device is told of the upstream's answer, as strict DLNA TVs need
// it: a type that says nothing (none, application/octet-stream) becomes
// video/mp4, since every address the proxy serves is an MP4 video; a 206
// for the whole file to a request without Range (`ranged` false) becomes a
// 200 with the whole length, which is what such a TV expects and checks.
UpstreamHead device_head(UpstreamHead upstream, bool ranged);

// The whole file's length that a successful head tells: a 200's length, or
// the total of a 206's Content-Range; nullopt when it tells none.
std::optional<long long> file_length(const UpstreamHead& head);

// "HTTP/1.1 <status> <reason>", our identification and date, then
// Content-Type, Content-Length, Content-Range (each only when present),
// "Accept-Ranges: bytes", "transferMode.dlna.org: Streaming" and
// "contentFeatures.dlna.org: " DLNA_VIDEO_FEATURES. `closing` adds
// "Connection: close", for a body whose end only the close of the
// connection marks.
std::string relay_head(const UpstreamHead& upstream, std::time_t now, bool closing);

// A complete error response: an HTML page naming the status (no body for a
// HEAD request), announcing that the connection closes.
std::string error_response(int status, bool head_request, std::time_t now);

}  // namespace lumeway
