/*
 * Closes files and sockets alike with close, ignoring its result.
 */
#include <unistd.h>

#include "net/unique_fd.h"

namespace lumeway {

void close_descriptor(int fd) noexcept { ::close(fd); }

void close_socket(int fd) noexcept { ::close(fd); }

}  // namespace lumeway
