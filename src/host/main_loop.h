// The host's read loop and its end.
#pragma once

#include "host/host.h"

namespace lumeway {

// Reads requests from standard input, one of the host's worker threads per
// message, until the channel ends; then waits until every request read has
// its reply written. Returns the exit status.
int run_host(Host& host);

}  // namespace lumeway
