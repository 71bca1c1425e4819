// A descriptor (file or socket) that closes itself: the owner types for
// every descriptor the program opens.
#pragma once

namespace lumeway {

// Closes a descriptor of this system: the one step that differs per system
// (unique_fd_posix.cpp, unique_fd_win.cpp).
void close_descriptor(int fd) noexcept;

// Closes a socket. The same as close_descriptor on POSIX; Windows' sockets
// are not C runtime descriptors and close with closesocket. A SOCKET fits in
// an int: Windows keeps kernel handles within 32 bits.
void close_socket(int fd) noexcept;

template <void (*Close)(int) noexcept>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(int fd) noexcept : fd_(fd) {}
  UniqueHandle(UniqueHandle&& other) noexcept : fd_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) Close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

using UniqueFd = UniqueHandle<close_descriptor>;
using UniqueSocket = UniqueHandle<close_socket>;

}  // namespace lumeway
