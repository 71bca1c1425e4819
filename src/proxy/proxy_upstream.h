// One request to the upstream (the video's web address), its body handed on
// in pieces as it arrives: on POSIX the proxy's own client, or libcurl when a
// web proxy is configured (proxy_upstream_posix.cpp); WinHTTP on Windows
// (proxy_upstream_win.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "proxy/proxy_response.h"

namespace lumeway {

class UpstreamShare;

// Largest piece of body handed on at once.
inline constexpr std::size_t PROXY_PIECE_BYTES = 65536;
// On connecting, and on each wait for data from the upstream.
inline constexpr double UPSTREAM_TIMEOUT_SECONDS = 20;
// Redirects followed; the answer after the last one stands as it is.
inline constexpr int MAX_REDIRECTS = 10;
// How often a wait on the upstream asks whether the device is still there.
inline constexpr std::chrono::milliseconds GONE_CHECK_INTERVAL{200};
// Reads at least this large go to the device as they are; smaller ones (TLS
// records, mostly) are joined while more is already there.
inline constexpr std::size_t JOIN_BELOW_BYTES = PROXY_PIECE_BYTES / 2;

struct UpstreamRequest {
  std::string url;
  bool head = false;  // HEAD rather than GET
  std::string range;  // sent as "Range" when not empty
  double timeout = UPSTREAM_TIMEOUT_SECONDS;
  // TLS sessions, name lookups and idle connections shared with other
  // transfers; held for the transfer's length. A transfer has its connection
  // to itself while it runs.
  std::shared_ptr<UpstreamShare> share;
};

// Where a successful answer goes.
class UpstreamSink {
 public:
  virtual ~UpstreamSink() = default;
  // The head of a 2xx answer, once, before its first piece. False stops.
  virtual bool on_head(const UpstreamHead& head) = 0;
  // One piece of body, at most PROXY_PIECE_BYTES. False stops.
  virtual bool on_piece(std::string_view piece) = 0;
  // Asked now and then while waiting on the upstream; true stops.
  virtual bool gone() = 0;
};

enum class UpstreamEnd {
  complete,      // a 2xx answer, all of it handed on
  error_status,  // a final answer outside 200-299; nothing handed on
  unreachable,   // no usable answer: resolution, connection, TLS, silence
  cut_short,     // the upstream failed after the head was handed on
  stopped,       // the sink stopped it
};

struct UpstreamResult {
  UpstreamEnd end = UpstreamEnd::unreachable;
  int status = 0;  // the answer's status, when one came
};

UpstreamResult relay_upstream(const UpstreamRequest& request, UpstreamSink& sink);

// What transfers may share (TLS sessions, the parsed CA file) for the life
// of the proxy; null where the system's HTTP library keeps that itself.
// Throws std::runtime_error when it cannot be made.
std::shared_ptr<UpstreamShare> make_upstream_share();

// Header-line helpers, exposed for tests.
// The status of "HTTP/1.1 206 Partial Content"; 0 when not a status line.
int parse_status_line(std::string_view line);
// A Content-Length value we can pass on: digits only, else "".
std::string valid_length(std::string_view value);
// Sets `slot` to `value` when `slot` is still empty (the first of repeated
// headers counts) and `value` holds no control character.
void keep_first_value(std::string& slot, std::string_view value);

}  // namespace lumeway
