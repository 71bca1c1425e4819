// A socket descriptor that closes itself, and the few blocking socket steps
// the proxy needs.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "store/file_io.h"  // UniqueFd

namespace lumeway {

// Writes all of `first` then all of `second` (either may be empty), in as
// few system calls as the socket allows. False when the peer is gone.
bool send_all(int fd, std::string_view first, std::string_view second = {});

// Waits until `fd` is readable (or closed); a negative timeout waits for
// ever. False on time-out.
bool wait_readable(int fd, std::chrono::milliseconds timeout);

// True when the peer has reset the connection or it was shut down here.
bool peer_gone(int fd);

// Ends our sending side politely and reads (briefly, boundedly) what the
// peer still sends, so that closing afterwards does not reset the
// connection under the last response we wrote.
void linger_before_close(int fd);

}  // namespace lumeway
