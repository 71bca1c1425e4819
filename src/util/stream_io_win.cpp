#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "util/stream_io.h"

namespace lumeway {

void use_binary_standard_streams() noexcept {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

// The C runtime counts in unsigned int; a larger request is served in part.
long read_some(int fd, char* buffer, std::size_t n) noexcept {
  return _read(fd, buffer, static_cast<unsigned>(std::min<std::size_t>(n, INT_MAX)));
}

long write_some(int fd, const char* data, std::size_t n) noexcept {
  return _write(fd, data, static_cast<unsigned>(std::min<std::size_t>(n, INT_MAX)));
}

// Handles, not descriptors, are what a started process inherits here.
void keep_standard_streams_taken() noexcept {}

bool is_terminal(int fd) noexcept { return _isatty(fd) != 0; }

}  // namespace lumeway
