// ProxyHandler: serves one device connection, request after request, and
// relays each GET and HEAD to the upstream its key names.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/proxy_request.h"
#include "proxy/proxy_socket.h"
#include "proxy/proxy_upstream.h"

namespace lumeway {

// Once a request's first byte has come, the rest of its head must follow
// within this time.
inline constexpr double REQUEST_HEAD_SECONDS = 20;
// A connection that idles this long before its next request is closed, so
// that idle connections do not hold their places for ever.
inline constexpr double CONNECTION_IDLE_SECONDS = 60;
// A device that takes no byte of an answer for this long ends that transfer
// and its connection; it asks again, with a Range, when it wakes.
inline constexpr double DEVICE_STALL_SECONDS = 60;

// The shared bookkeeping the handler reports to: the key table and the
// activity counters.
class ProxyBook {
 public:
  virtual ~ProxyBook() = default;
  // Counts a request as active and finds the upstream of its key.
  virtual std::optional<std::string> begin_request(std::string_view key) = 0;
  // A piece of body was relayed.
  virtual void note_progress() = 0;
  // The request is over, however it ended; `known_key`: its key was
  // registered (only those renew the activity time: a stranger's requests
  // must not keep the proxy alive).
  virtual void end_request(bool known_key) = 0;
  // An answer for `upstream` told the video's whole length.
  virtual void note_length(std::string_view upstream, long long length) = 0;
  // What upstream transfers share (TLS sessions, kept connections); null
  // for none. (No default for any of these: a book that wraps another must
  // pass on every one.)
  virtual std::shared_ptr<UpstreamShare> upstream_share() = 0;
};

struct ProxyTimeouts {
  double upstream = UPSTREAM_TIMEOUT_SECONDS;
  double request_head = REQUEST_HEAD_SECONDS;
  double connection_idle = CONNECTION_IDLE_SECONDS;
  double device_stall = DEVICE_STALL_SECONDS;
};

class ProxyHandler {
 public:
  ProxyHandler(int fd, ProxyBook& book, ProxyTimeouts timeouts)
      : fd_(fd), book_(book), timeouts_(timeouts) {}

  // Serves requests until the device closes, asks to close, or a response
  // needs the connection closed. The caller closes the socket.
  void run();
  // True when the device stopped taking bytes: its connection is to be
  // reset rather than closed politely.
  bool stalled() const { return stalled_; }
  // True once a request for a registered video was counted: only such connections
  // count as activity when they close.
  bool served() const { return served_; }

 private:
  // Reads the next request head; false when the connection is to end.
  bool read_head(RequestHeadParser& parser);
  // Relays one GET (head false) or HEAD; true when the connection may
  // carry a further request.
  bool serve_request(const DeviceRequest& request, bool head);
  void send_error(int status, bool head);

  int fd_;
  ProxyBook& book_;
  ProxyTimeouts timeouts_;
  std::string pending_;  // bytes received and not yet parsed (pipelining)
  bool stalled_ = false;
  bool served_ = false;
};

}  // namespace lumeway
