#include <io.h>

#include "net/unique_fd.h"

// Windows: a C runtime descriptor (files, pipes). Sockets are handles of
// another kind there and get an owner of their own when the network code is
// ported.
namespace lumeway {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = fd;
}

int UniqueFd::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace lumeway
