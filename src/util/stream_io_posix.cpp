/*
 * Thin wrappers over POSIX calls; an interrupted read or write returns -1 with EINTR to the
 * caller.
 */
#include <fcntl.h>
#include <unistd.h>

#include "util/stream_io.h"

namespace lumeway {

void use_binary_standard_streams() noexcept {}

long read_some(int fd, char* buffer, std::size_t n) noexcept { return ::read(fd, buffer, n); }

long write_some(int fd, const char* data, std::size_t n) noexcept { return ::write(fd, data, n); }

void keep_standard_streams_taken() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    // open takes the lowest free descriptor, so going upwards fills exactly the closed one.
    if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
}

bool is_terminal(int fd) noexcept { return ::isatty(fd) != 0; }

}  // namespace lumeway
