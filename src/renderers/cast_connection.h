// One Cast channel: a TLS connection to a receiver's control port carrying
// framed Cast messages.
//
// Use:
//  1. Construct with the receiver's host and port: connects (TCP, then TLS),
//     starts the reader and heartbeat threads and sends "CONNECT" to
//     "receiver-0". Throws CodedError "device_unreachable" when it cannot.
//  2. From ONE thread at a time (the device lock of CastDevice ensures it):
//     `attach` a destination before messaging it, `send`, `request` (an answer
//     matched by requestId) or `wait` for any message a test accepts.
//  3. Once `closed()` is true the connection is finished for good; build a
//     new one. The owner never closes it; the destructor does, and joins both
//     threads.
//
// The reader answers the device's heartbeat PINGs itself and queues every
// other message (at most MAX_CAST_QUEUE, the oldest dropped first).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "renderers/cast_frame.h"
#include "util/json.h"
#include "util/thread.h"

namespace lumeway {

// Every time-out of a channel, in seconds; the defaults are the real ones.
struct CastConnTimings {
  double connect = 6.0;    // TCP connection
  double handshake = 6.0;  // TLS handshake
  double heartbeat = 5.0;  // between our PINGs
  // A write the device takes no byte of for this long fails and closes the
  // connection (a device that stops reading would otherwise hold the write
  // lock, and with it every later request, for ever).
  double write_stall = 10.0;
};

inline constexpr double CAST_WAIT_TIMEOUT = 10.0;

namespace cast_detail {
class CastLink;
}

class CastConn {
 public:
  using Pred = std::function<bool(const CastMessage&)>;

  CastConn(const std::string& host, std::uint16_t port, CastConnTimings timings = {});
  ~CastConn();
  CastConn(const CastConn&) = delete;
  CastConn& operator=(const CastConn&) = delete;

  // Request ids grow by one from 1 on each connection.
  std::int64_t next_id();
  // Sends {"type": "CONNECT"} to dest once per connection.
  void attach(const std::string& dest);
  // Frames and writes one message; CodedError "lost connection ..." when it fails.
  void send(std::string_view ns, const Json& payload, const std::string& dest = CAST_RECEIVER_ID);
  // Sends payload with a fresh requestId added last; returns the first
  // message carrying that requestId, whatever its namespace or type.
  CastMessage request(std::string_view ns, Json payload, const std::string& dest = CAST_RECEIVER_ID,
                      double timeout = CAST_WAIT_TIMEOUT);
  // Removes and returns the oldest queued message that pred accepts, waiting
  // up to timeout seconds. pred runs under the queue mutex: keep it simple.
  CastMessage wait(const Pred& pred, double timeout = CAST_WAIT_TIMEOUT);

  bool closed() const noexcept;

 private:
  void stop_threads() noexcept;

  std::shared_ptr<cast_detail::CastLink> link_;  // also held by both threads
  Thread reader_;
  Thread beat_;
  std::int64_t req_ = 0;            // owner thread only
  std::set<std::string> connected;  // owner thread only
};

}  // namespace lumeway
