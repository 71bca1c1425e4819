#include "net/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

namespace lumeway {
namespace {

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const noexcept { freeifaddrs(list); }
};

in_addr to_in_addr(const Ipv4Address& address) {
  in_addr out{};
  std::memcpy(&out.s_addr, address.bytes.data(), 4);
  return out;
}

Ipv4Address from_in_addr(const in_addr& address) {
  Ipv4Address out;
  std::memcpy(out.bytes.data(), &address.s_addr, 4);
  return out;
}

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

SocketLibrary::SocketLibrary() = default;
SocketLibrary::~SocketLibrary() = default;

std::vector<Ipv4Address> multicast_interface_addresses(std::size_t limit) {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return {};
  std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
  std::vector<Ipv4Address> found;
  for (const ifaddrs* it = raw; it && found.size() < limit; it = it->ifa_next) {
    // ifa_addr may be null for an interface without an address.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    const unsigned flags = it->ifa_flags;
    if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK) || !(flags & IFF_MULTICAST)) continue;
    Ipv4Address address =
        from_in_addr(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr);
    if (std::find(found.begin(), found.end(), address) == found.end()) found.push_back(address);
  }
  return found;
}

UdpSocket UdpSocket::open(int multicast_ttl, const Ipv4Address* outgoing) {
  // Close-on-exec set separately: SOCK_CLOEXEC is not everywhere.
  UdpSocket socket(::socket(AF_INET, SOCK_DGRAM, 0));
  if (socket.handle_ < 0) throw_errno("cannot open a UDP socket");
  const int fd = static_cast<int>(socket.handle_);
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) throw_errno("cannot open a UDP socket");
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &multicast_ttl, sizeof multicast_ttl) != 0) {
    throw_errno("cannot set the multicast time-to-live");
  }
  // Best effort: a smaller buffer still works.
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &UDP_RECEIVE_BUFFER, sizeof UDP_RECEIVE_BUFFER);
  if (outgoing) {
    in_addr chosen = to_in_addr(*outgoing);
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &chosen, sizeof chosen) != 0) {
      throw_errno("cannot choose the search outgoing");
    }
  }
  return socket;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  // A self-move would otherwise close the descriptor and keep its stale number.
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

int UdpSocket::send_to(const Ipv4Endpoint& to, std::string_view datagram) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(to.port);
  target.sin_addr = to_in_addr(to.address);
  ssize_t sent = ::sendto(static_cast<int>(handle_), datagram.data(), datagram.size(), 0,
                          reinterpret_cast<const sockaddr*>(&target), sizeof target);
  if (sent == static_cast<ssize_t>(datagram.size())) return 0;
  // A short send sets no error of its own and becomes EIO, so that 0 is returned for success
  // alone.
  return sent < 0 && errno ? errno : EIO;
}

std::optional<UdpSocket::Received> UdpSocket::receive(char* buffer, std::size_t capacity) {
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  // open leaves the socket blocking, so MSG_DONTWAIT is what makes this call return at once when
  // nothing waits.
  ssize_t n = ::recvfrom(static_cast<int>(handle_), buffer, capacity, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED) {
      return std::nullopt;
    }
    throw_errno("search receive failed");
  }
  Received received;
  // An empty datagram gives size 0, which is not the same as nullopt.
  received.size = static_cast<std::size_t>(n);
  if (from.sin_family == AF_INET) received.sender = from_in_addr(from.sin_addr);
  return received;
}

std::vector<std::size_t> UdpSocket::wait_readable(std::span<const UdpSocket> sockets,
                                                  double seconds) {
  std::vector<pollfd> polls;
  polls.reserve(sockets.size());
  for (const UdpSocket& socket : sockets) {
    polls.push_back({static_cast<int>(socket.handle_), POLLIN, 0});
  }
  // Rounds to the nearest millisecond: 0.25 s gives 250, 0.0004 s gives 0, which polls without
  // waiting. The cap of one day keeps the product within int, and a negative wait becomes 0
  // because poll takes a negative timeout as endless.
  const int ms = seconds > 0 ? static_cast<int>(std::min(seconds, 86400.0) * 1000 + 0.5) : 0;
  int ready = ::poll(polls.data(), polls.size(), ms);
  if (ready < 0) {
    if (errno == EINTR) return {};
    throw_errno("search receive failed");
  }
  std::vector<std::size_t> readable;
  for (std::size_t i = 0; ready > 0 && i < polls.size(); ++i) {
    // POLLERR counts too, so that the caller goes on to receive, which picks up the pending error.
    if (polls[i].revents & (POLLIN | POLLERR)) readable.push_back(i);
  }
  return readable;
}

}  // namespace lumeway
