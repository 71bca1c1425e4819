// ProxyHandler: serves one device connection, request after request, and
// relays each GET and HEAD to the upstream its key names.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "video/proxy_request.h"
#include "video/proxy_socket.h"
#include "video/proxy_upstream.h"

namespace lumeway {

// Once a request's first byte has come, the rest of its head must follow
// within this time. Between requests a connection may idle for ever.
inline constexpr double REQUEST_HEAD_SECONDS = 20;

// The shared bookkeeping the handler reports to: the key table and the
// activity counters.
class ProxyBook {
 public:
  virtual ~ProxyBook() = default;
  // Counts a request as active and finds the upstream of its key.
  virtual std::optional<std::string> begin_request(std::string_view key) = 0;
  // A piece of body was relayed.
  virtual void note_progress() = 0;
  // The request is over, however it ended.
  virtual void end_request() = 0;
  // What upstream transfers share (TLS sessions); none by default.
  virtual std::shared_ptr<CurlShare> upstream_share() { return nullptr; }
};

struct ProxyTimeouts {
  double upstream = UPSTREAM_TIMEOUT_SECONDS;
  double request_head = REQUEST_HEAD_SECONDS;
};

class ProxyHandler {
 public:
  ProxyHandler(int fd, ProxyBook& book, ProxyTimeouts timeouts)
      : fd_(fd), book_(book), timeouts_(timeouts) {}

  // Serves requests until the device closes, asks to close, or a response
  // needs the connection closed. The caller closes the socket.
  void run();

 private:
  // Reads the next request head; false when the connection is to end.
  bool read_head(RequestHeadParser& parser);
  // Relays one GET (head false) or HEAD; true when the connection may
  // carry a further request.
  bool _serve(const DeviceRequest& request, bool head);
  void send_error(int status, bool head);

  int fd_;
  ProxyBook& book_;
  ProxyTimeouts timeouts_;
  std::string pending_;  // bytes received and not yet parsed (pipelining)
};

}  // namespace lumeway
