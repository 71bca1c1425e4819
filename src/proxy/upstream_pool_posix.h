// Idle upstream connections kept for the next request to the same origin
// (HTTP/1.1 keep-alive): a TV asks again for every seek, and a kept
// connection spares that request the TCP and TLS handshakes.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "proxy/upstream_connection_posix.h"

namespace lumeway {

struct UpstreamPoolLimits {
  std::size_t per_origin = 4;
  std::size_t total = 16;
  // As long as nginx keeps its upstream connections; origins close theirs
  // at 5 to 75 s, and a kept connection is checked before each use anyway.
  std::chrono::milliseconds idle{60000};
};

class UpstreamPool {
 public:
  explicit UpstreamPool(UpstreamPoolLimits limits = {}) : limits_(limits) {}
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  // The connection to `origin` kept last that is still open and unused, or
  // null. It is the caller's alone until given back.
  std::unique_ptr<UpstreamConnection> take(const std::string& origin);
  // Keeps a connection whose last answer was read to its end. `origin`
  // names the scheme, host, port and trust it was opened with.
  void give(const std::string& origin, std::unique_ptr<UpstreamConnection> connection);
  std::size_t idle_count();

 private:
  struct Idle {
    std::string origin;
    std::unique_ptr<UpstreamConnection> connection;
    SteadyClock::time_point since;
  };
  // Moves the connections idle too long into `out` (closed outside the lock).
  void expire(SteadyClock::time_point now, std::deque<Idle>& out);

  UpstreamPoolLimits limits_;
  std::mutex lock_;
  std::deque<Idle> idle_;  // oldest first
};

}  // namespace lumeway
