#include "devices/ssdp_search.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "devices/ssdp_message.h"
#include "host/tv_error.h"

namespace lumeway {
namespace {

class UdpSocket {
 public:
  UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0)
      throw std::system_error(errno, std::generic_category(), "cannot open a UDP socket");
  }
  ~UdpSocket() { ::close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

void set_option(int fd, int level, int name, const void* value, socklen_t size, const char* what) {
  if (::setsockopt(fd, level, name, value, size) != 0) {
    throw std::system_error(errno, std::generic_category(), what);
  }
}

sockaddr_in ipv4_address(const std::string& address, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + address);
  }
  return to;
}

}  // namespace

std::vector<std::string> ssdp_find(double timeout, const std::string& address, std::uint16_t port) {
  using Clock = std::chrono::steady_clock;
  const sockaddr_in to = ipv4_address(address, port);

  // Unbound: the system picks the port at the send, routing picks the interface.
  UdpSocket socket;
  const unsigned char ttl = 2;
  set_option(socket.fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl,
             "cannot set the multicast time-to-live");
  timeval wait{};
  wait.tv_usec = static_cast<suseconds_t>(SSDP_RECEIVE_WAIT * 1e6);
  set_option(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait,
             "cannot set the receive time-out");

  const std::string_view datagram = ssdp_search_datagram();
  if (::sendto(socket.fd(), datagram.data(), datagram.size(), 0,
               reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    int error = errno;
    throw TvError("cannot search the network: " + std::system_category().message(error),
                  "no_network");
  }

  // A day bounds the window so that no value can overflow the clock.
  const double window = timeout > 0 ? std::min(timeout, 86400.0) : 0.0;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(window));
  std::vector<std::string> locations;
  std::unordered_set<std::string> seen;
  char buffer[SSDP_MAX_DATAGRAM];
  while (Clock::now() < end) {
    ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "SSDP receive failed");
    }
    auto location = ssdp_answer_location(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!location || locations.size() >= SSDP_MAX_LOCATIONS) continue;
    if (seen.insert(*location).second) locations.push_back(std::move(*location));
  }
  return locations;
}

}  // namespace lumeway
