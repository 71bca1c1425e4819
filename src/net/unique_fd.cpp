/*
 * Passes a descriptor between owners so that one of them closes it; a negative value means none is
 * held.
 */
#include "net/unique_fd.h"

namespace lumeway {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) close_descriptor(fd_);
  fd_ = fd;
}

int UniqueFd::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace lumeway
