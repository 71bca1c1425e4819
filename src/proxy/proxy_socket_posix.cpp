/*
 * Carries out the proxy's TCP steps with POSIX calls, using poll wherever a wait has a time limit.
 * listen_tcp and accept_tcp create sockets and hand them over; the other functions borrow a
 * descriptor and leave closing it to the caller. Setting up a listener throws on failure, while
 * later steps report through their results or ignore it. send_all tries to write first and falls
 * back on wait_writable when the socket is full; linger_before_close drains through wait_readable.
 */
#include "proxy/proxy_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "net/posix_descriptor.h"

namespace lumeway {
namespace {

// How long, and how much, a closing connection is read to let the peer see
// our last response before the close.
constexpr auto LINGER_TIME = std::chrono::seconds(2);
// Draining stops at whichever bound is reached first.
constexpr std::size_t LINGER_BYTES = 64 * 1024;

// Waits until `fd` takes more bytes; false when the limit passes first.
bool wait_writable(int fd, std::chrono::steady_clock::time_point deadline, bool forever) {
  for (;;) {
    int wait_ms = -1;
    if (!forever) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The time left is worked out anew on each round, so signals cannot stretch the limit. It is
      // held at 0 or more because poll takes a negative value as "wait for ever".
      wait_ms = static_cast<int>(std::max<long long>(0, left.count()));
    }
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, wait_ms);
    if (rc > 0) return true;  // writable, or failed: the send tells which
    if (rc == 0) return false;
    if (errno != EINTR) return true;
  }
}

std::runtime_error system_error_text(int err) { return std::runtime_error(std::strerror(err)); }

}  // namespace

TcpListener listen_tcp(const std::string& address, int backlog) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  // inet_pton returns 0 for malformed text without setting errno, so EINVAL is given by hand.
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) throw system_error_text(EINVAL);
  TcpListener listener;
  listener.socket.reset(open_socket(AF_INET, SOCK_STREAM, 0, false));
  int fd = listener.socket.get();
  if (!listener.socket) throw system_error_text(errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0) {
    throw system_error_text(errno);
  }
  socklen_t len = sizeof addr;
  // bind was asked for port 0, so the port really chosen has to be read back into `addr`.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw system_error_text(errno);
  }
  listener.port = ntohs(addr.sin_port);
  return listener;
}

Accepted accept_tcp(int listener) {
  Accepted accepted;
  accepted.socket.reset(accept_socket(listener, false));
  if (!accepted.socket) {
    // These two concern a single attempt and the next may follow at once. Others, such as running
    // out of descriptors, would fail again immediately and make the caller spin.
    accepted.pause = errno != EINTR && errno != ECONNABORTED;
    return accepted;
  }
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  char text[INET_ADDRSTRLEN] = {};
  // A failure here costs just the address: the connection is still returned, with an empty `peer`.
  if (::getpeername(accepted.socket.get(), reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
      peer.sin_family == AF_INET && ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text)) {
    accepted.peer = text;
  }
  return accepted;
}

// The descriptor stays open, so its number cannot be reused while another thread is still working
// with it.
void shutdown_socket(int fd) { ::shutdown(fd, SHUT_RDWR); }

void set_no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

long receive_some(int fd, char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::recv(fd, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

Sent send_all(int fd, std::string_view first, std::string_view second,
              std::chrono::milliseconds stall_limit) {
  const bool forever = stall_limit.count() < 0;
  // With a negative limit this lies in the past, but `forever` keeps it from being looked at.
  auto deadline = std::chrono::steady_clock::now() + stall_limit;
  // iovec has no const form; sendmsg only reads through these pointers.
  iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                    {const_cast<char*>(second.data()), second.size()}};
  iovec* next = parts;
  int count = 2;
  while (count > 0) {
    if (next->iov_len == 0) {
      ++next;
      --count;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = next;
    msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
    // MSG_DONTWAIT makes a full socket fail with EAGAIN instead of blocking, so that the wait
    // below can apply the stall limit.
    ssize_t n = ::sendmsg(fd, &msg, NO_SIGNAL_FLAG | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Sent::peer_gone;
      if (!wait_writable(fd, deadline, forever)) return Sent::stalled;
      continue;
    }
    // The limit runs from the last bytes taken, not from the start: a slow peer that keeps taking
    // some may need far longer in total.
    deadline = std::chrono::steady_clock::now() + stall_limit;  // progress
    auto left = static_cast<std::size_t>(n);
    // Drops the parts sent in full, then moves into the one cut short. With parts of 100 and 1000
    // bytes and n = 300, the first goes, `left` is 200, and the second goes on at byte 200 with
    // 800 to send.
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return Sent::all;
}

bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int wait_ms = -1;
    if (timeout.count() >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<long long>(0, left.count()));
    }
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, wait_ms);
    // A hangup or an error also counts as readable, so the caller's read must be ready for an end
    // or a failure.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // let the read report the failure
  }
}

bool peer_gone(int fd) {
#ifdef POLLRDHUP
  // POLLRDHUP, where the system has it, shows the peer's close even behind bytes not yet read.
  // Elsewhere a graceful close shows through the peek below.
  constexpr short CLOSED = POLLHUP | POLLERR | POLLNVAL | POLLRDHUP;
  constexpr short ASKED = POLLIN | POLLRDHUP;
#else
  constexpr short CLOSED = POLLHUP | POLLERR | POLLNVAL;
  constexpr short ASKED = POLLIN;
#endif
  pollfd p{fd, ASKED, 0};
  // A timeout of 0 makes this a look without waiting; a failed poll counts as not gone.
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & CLOSED) return true;
  if (!(p.revents & POLLIN)) return false;
  // Readable: a zero-byte read is the peer's close; bytes (a pipelined
  // request) are not.
  char byte;
  // MSG_PEEK leaves the byte in place for whoever reads the next request.
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void reset_on_close(int fd) {
  // Lingering switched on with a time of 0 makes close drop unsent data and send a reset.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

void linger_before_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  // One deadline covers the whole drain, so a peer that sends a little at a time cannot prolong
  // it.
  auto deadline = std::chrono::steady_clock::now() + LINGER_TIME;
  std::size_t drained = 0;
  char sink[4096];
  while (drained < LINGER_BYTES) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // `left` must be above 0 here, since wait_readable takes a negative time as no limit.
    if (left.count() <= 0 || !wait_readable(fd, left)) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

}  // namespace lumeway
