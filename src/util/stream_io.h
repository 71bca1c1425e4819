// Reading and writing the standard streams (or any descriptor) byte for
// byte. One source file per system implements it.
#pragma once

#include <cstddef>

namespace lumeway {

// Puts standard input and output into binary mode where the system has a
// text mode (Windows would turn "\n" into "\r\n" inside a frame).
void use_binary_standard_streams() noexcept;

// One read or write of at most `n` bytes: the count, 0 at the end of the
// stream (reads), or -1 with errno set.
long read_some(int fd, char* buffer, std::size_t n) noexcept;
long write_some(int fd, const char* data, std::size_t n) noexcept;

// Opens the null device on any of descriptors 0, 1 and 2 that is closed, so
// that no pipe or file opened later lands there and is taken for one.
void keep_standard_streams_taken() noexcept;

// Whether `fd` is a terminal (or console) a person reads.
bool is_terminal(int fd) noexcept;

}  // namespace lumeway
