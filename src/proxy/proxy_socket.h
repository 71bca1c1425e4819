// A socket descriptor that closes itself, and the few blocking socket steps
// the proxy needs.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "net/unique_fd.h"

namespace lumeway {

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
