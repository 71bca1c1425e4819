#include "proxy/proxy_socket.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace lumeway {
namespace {

// How long, and how much, a closing connection is read to let the peer see
// our last response before the close.
constexpr auto LINGER_TIME = std::chrono::seconds(2);
constexpr std::size_t LINGER_BYTES = 64 * 1024;
// A shutdown does not wake an accept blocked on a Windows socket: the
// accept waits this long at most, then lets its caller look for a stop.
constexpr int ACCEPT_WAIT_MS = 100;
// A shutdown from another thread does not wake a WSAPoll that waits already
// (Wine, at least): waits go in slices this long, a check between them.
constexpr int WAIT_SLICE_MS = 200;

SOCKET native(int fd) { return static_cast<SOCKET>(fd); }

std::runtime_error wsa_error() {
  return std::runtime_error(std::system_category().message(WSAGetLastError()));
}

int wait_ms(std::chrono::milliseconds left) {
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 24LL * 3600 * 1000));
}

// -1 on failure, 0 on time-out, else the events.
int poll_one(int fd, short events, int timeout_ms) {
  WSAPOLLFD p{};
  p.fd = native(fd);
  p.events = events;
  int rc = ::WSAPoll(&p, 1, timeout_ms);
  if (rc == SOCKET_ERROR) return -1;
  if (rc == 0) return 0;
  return p.revents == 0 ? POLLERR : p.revents;
}

// True when the connection can no longer be read: shut down here (by a
// stop on another thread, which does not wake a WSAPoll that waits
// already), or failed. The socket is non-blocking: a peek never waits.
bool shut_down(int fd) {
  char byte;
  int n = ::recv(native(fd), &byte, 1, MSG_PEEK);
  return n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK;
}

}  // namespace

TcpListener listen_tcp(const std::string& address, int backlog) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error(std::system_category().message(WSAEINVAL));
  }
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) throw wsa_error();
  TcpListener listener;
  listener.socket.reset(static_cast<int>(s));
  // No other program may bind the same port to take the devices' requests.
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s, backlog) != 0) {
    throw wsa_error();
  }
  int len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw wsa_error();
  listener.port = ntohs(addr.sin_port);
  return listener;
}

Accepted accept_tcp(int listener) {
  Accepted accepted;
  int events = poll_one(listener, POLLRDNORM, ACCEPT_WAIT_MS);
  if (events == 0) return accepted;  // none yet
  sockaddr_in peer{};
  int length = sizeof peer;
  SOCKET s = ::accept(native(listener), reinterpret_cast<sockaddr*>(&peer), &length);
  if (s == INVALID_SOCKET) {
    int err = WSAGetLastError();
    accepted.pause = err != WSAEINTR && err != WSAECONNRESET && err != WSAEWOULDBLOCK;
    return accepted;
  }
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  accepted.socket.reset(static_cast<int>(s));
  char text[INET_ADDRSTRLEN] = {};
  if (peer.sin_family == AF_INET && ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text)) {
    accepted.peer = text;
  }
  // Non-blocking, as Windows has no per-call flag for it: sends wait for
  // room in slices, and a wait can tell a shutdown by a peek.
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
  return accepted;
}

void shutdown_socket(int fd) { ::shutdown(native(fd), SD_BOTH); }

void set_no_delay(int fd) {
  BOOL one = TRUE;
  ::setsockopt(native(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
               sizeof one);
}

long receive_some(int fd, char* buffer, std::size_t size) {
  const int want = static_cast<int>(std::min<std::size_t>(size, std::numeric_limits<int>::max()));
  for (;;) {
    int n = ::recv(native(fd), buffer, want, 0);
    if (n != SOCKET_ERROR) return n;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return -1;
    if (!wait_readable(fd, std::chrono::milliseconds(-1))) return -1;
  }
}

Sent send_all(int fd, std::string_view first, std::string_view second,
              std::chrono::milliseconds stall_limit) {
  const bool forever = stall_limit.count() < 0;
  auto deadline = std::chrono::steady_clock::now() + stall_limit;
  WSABUF parts[2] = {{static_cast<ULONG>(first.size()), const_cast<char*>(first.data())},
                     {static_cast<ULONG>(second.size()), const_cast<char*>(second.data())}};
  WSABUF* next = parts;
  DWORD count = 2;
  while (count > 0) {
    if (next->len == 0) {
      ++next;
      --count;
      continue;
    }
    DWORD sent = 0;
    if (::WSASend(native(fd), next, count, &sent, 0, nullptr, nullptr) == SOCKET_ERROR) {
      if (WSAGetLastError() != WSAEWOULDBLOCK) return Sent::peer_gone;
      if (!forever && std::chrono::steady_clock::now() >= deadline) return Sent::stalled;
      // One slice at most, then the send again: it also tells a shutdown.
      poll_one(fd, POLLWRNORM, WAIT_SLICE_MS);
      continue;
    }
    deadline = std::chrono::steady_clock::now() + stall_limit;  // progress
    std::size_t left = sent;
    while (count > 0 && left >= next->len) {
      left -= next->len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->buf += left;
      next->len -= static_cast<ULONG>(left);
    }
  }
  return Sent::all;
}

bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  const bool forever = timeout.count() < 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int slice = WAIT_SLICE_MS;
    if (!forever) {
      slice = std::min(slice, wait_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())));
    }
    if (poll_one(fd, POLLRDNORM, slice) != 0) return true;  // a failure: the read reports it
    if (shut_down(fd)) return true;
    if (!forever && std::chrono::steady_clock::now() >= deadline) return false;
  }
}

bool peer_gone(int fd) {
  int events = poll_one(fd, POLLRDNORM, 0);
  if (events < 0 || (events & (POLLHUP | POLLERR | POLLNVAL))) return true;
  // Readable: a zero-byte read is the peer's close; bytes (a pipelined
  // request) are not. Not readable: a shutdown here shows only in a read.
  char byte;
  int n = ::recv(native(fd), &byte, 1, MSG_PEEK);
  return n == 0 || (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK);
}

void reset_on_close(int fd) {
  linger hard{1, 0};
  ::setsockopt(native(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
               sizeof hard);
}

void linger_before_close(int fd) {
  ::shutdown(native(fd), SD_SEND);
  auto deadline = std::chrono::steady_clock::now() + LINGER_TIME;
  std::size_t drained = 0;
  char sink[4096];
  while (drained < LINGER_BYTES) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(fd, left)) break;
    int n = ::recv(native(fd), sink, sizeof sink, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

}  // namespace lumeway
