#include "net/posix_descriptor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

// Systems with SOCK_CLOEXEC (Linux, the BSDs, illumos) also have accept4 and
// pipe2; macOS has none of the three.
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
#define LUMEWAY_ATOMIC_CLOEXEC 1
#endif

namespace lumeway {

#if defined(MSG_NOSIGNAL)
const int NO_SIGNAL_FLAG = MSG_NOSIGNAL;
#else
const int NO_SIGNAL_FLAG = 0;
#endif

namespace {

// Closes `fd`, keeping errno from the call that failed before.
void close_keeping_errno(int fd) {
  int err = errno;
  ::close(fd);
  errno = err;
}

// Takes `fd` (may be -1) and returns it ready, or -1 with the failing call's
// errno after closing it. The fallback sets both flags outright: an accepted
// socket inherits O_NONBLOCK from its listener on BSD and macOS, not on Linux.
int finish(int fd, bool set_flags, bool non_blocking) {
  if (fd < 0) return -1;
  if (set_flags) {
    int flags = ::fcntl(fd, F_GETFL);
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || flags < 0 ||
        ::fcntl(fd, F_SETFL, non_blocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0) {
      close_keeping_errno(fd);
      return -1;
    }
  }
#if defined(SO_NOSIGPIPE)
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
    close_keeping_errno(fd);
    return -1;
  }
#endif
  return fd;
}

}  // namespace

namespace portable {

int open_socket(int family, int type, int protocol, bool non_blocking) {
  return finish(::socket(family, type, protocol), true, non_blocking);
}

int accept_socket(int listener, bool non_blocking) {
  return finish(::accept(listener, nullptr, nullptr), true, non_blocking);
}

int open_pipe(int fds[2]) {
  int made[2];
  if (::pipe(made) != 0) return -1;
  for (int fd : made) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      close_keeping_errno(made[0]);
      close_keeping_errno(made[1]);
      return -1;
    }
  }
  fds[0] = made[0];
  fds[1] = made[1];
  return 0;
}

}  // namespace portable

int open_socket(int family, int type, int protocol, bool non_blocking) {
#if defined(LUMEWAY_ATOMIC_CLOEXEC)
  return finish(
      ::socket(family, type | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), protocol), false,
      non_blocking);
#else
  return portable::open_socket(family, type, protocol, non_blocking);
#endif
}

int accept_socket(int listener, bool non_blocking) {
#if defined(LUMEWAY_ATOMIC_CLOEXEC)
  return finish(
      ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0)),
      false, non_blocking);
#else
  return portable::accept_socket(listener, non_blocking);
#endif
}

int open_pipe(int fds[2]) {
#if defined(LUMEWAY_ATOMIC_CLOEXEC)
  return ::pipe2(fds, O_CLOEXEC);
#else
  return portable::open_pipe(fds);
#endif
}

}  // namespace lumeway
