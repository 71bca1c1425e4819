// The few blocking TCP socket steps the proxy needs: the one place that
// knows the system's socket calls for them (proxy_socket_posix.cpp,
// proxy_socket_win.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/unique_fd.h"

namespace lumeway {

struct TcpListener {
  UniqueSocket socket;
  std::uint16_t port = 0;
};

// A socket listening on the IPv4 address `address` (dotted form) at a port
// the system picks. Throws std::runtime_error with the system's reason.
TcpListener listen_tcp(const std::string& address, int backlog);

struct Accepted {
  UniqueSocket socket;  // empty when none came
  bool pause = false;   // the failure asks for a pause before the next try
  std::string peer;     // the remote IPv4 address, dotted ("" when unknown)
};

// The next connection on `listener`. Where a blocked accept cannot be woken
// by shutdown_socket (Windows), it waits a short while at most and returns
// none, so that the caller can look whether it is stopping.
Accepted accept_tcp(int listener);

// Makes calls blocked on `fd` return (both directions end); for a stop.
void shutdown_socket(int fd);

// Sends small writes at once rather than waiting to fill a segment.
void set_no_delay(int fd);

// Reads at most `size` bytes: how many came, 0 when the peer closed,
// negative on a failure.
long receive_some(int fd, char* buffer, std::size_t size);

enum class Sent {
  all,
  peer_gone,  // reset, closed, or any other send failure
  stalled,    // the peer took no byte for the whole stall limit
};

// Writes all of `first` then all of `second` (either may be empty), in as
// few system calls as the socket allows. A peer that takes no byte for
// `stall_limit` (a paused TV with a full window, one unplugged without a
// reset) ends the write; a negative limit waits for ever.
Sent send_all(int fd, std::string_view first, std::string_view second,
              std::chrono::milliseconds stall_limit);

// Waits until `fd` is readable (or closed); a negative timeout waits for
// ever. False on time-out.
bool wait_readable(int fd, std::chrono::milliseconds timeout);

// True when the peer has reset or closed the connection (a graceful close
// too: bytes it sent before are no sign of life), or it was shut down here.
bool peer_gone(int fd);

// Closes nothing, but makes the coming close a reset: for a peer that does
// not read, whose unsent bytes would otherwise keep the connection alive in
// the kernel.
void reset_on_close(int fd);

// Ends our sending side politely and reads (briefly, boundedly) what the
// peer still sends, so that closing afterwards does not reset the
// connection under the last response we wrote.
void linger_before_close(int fd);

}  // namespace lumeway
