// Sockets and pipes opened the same way on every POSIX system: close-on-exec
// from the start, non-blocking when asked, and never raising SIGPIPE. Linux
// does each in the opening call; other systems (macOS) need fcntl and
// SO_NOSIGPIPE afterwards. Only the POSIX layers use this.
#pragma once

namespace lumeway {

// The flag for send/sendmsg that keeps a write to a closed connection from
// raising SIGPIPE (MSG_NOSIGNAL), 0 where the socket itself carries that
// (SO_NOSIGPIPE, set by open_socket and accept_socket).
extern const int NO_SIGNAL_FLAG;

// As socket(2), accept(2) and pipe(2): the new descriptor, or -1 with errno
// set. Nothing is left open on failure.
int open_socket(int family, int type, int protocol, bool non_blocking);
int accept_socket(int listener, bool non_blocking);
int open_pipe(int fds[2]);

// The forms for systems without SOCK_CLOEXEC, accept4 and pipe2: the plain
// call, then fcntl. The calls above use them there; exposed so that tests on
// Linux run them too.
namespace portable {
int open_socket(int family, int type, int protocol, bool non_blocking);
int accept_socket(int listener, bool non_blocking);
int open_pipe(int fds[2]);
}  // namespace portable

}  // namespace lumeway
