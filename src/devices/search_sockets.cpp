/*
 * Runs one discovery search over several UDP sockets as if they were a single one. The constructor
 * fills sockets_ with one socket per usable interface or a single system-routed one, send_all
 * writes the same datagram from each, and receive hands back one answer at a time. next_ carries
 * the reading position from one receive to the following one.
 */
#include "devices/search_sockets.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace lumeway {

Ipv4Endpoint search_target(const std::string& address, std::uint16_t port) {
  auto parsed = parse_ipv4(address);
  if (!parsed) throw std::invalid_argument("not an IPv4 address: " + address);
  return Ipv4Endpoint{*parsed, port};
}

SearchSockets::SearchSockets(const Ipv4Endpoint& to, int ttl) : to_(to) {
  std::vector<Ipv4Address> interfaces;
  if (to.address.is_multicast()) interfaces = multicast_interface_addresses(MAX_SEARCH_INTERFACES);
  std::optional<std::system_error> last_failure;
  for (const Ipv4Address& interface_address : interfaces) {
    try {
      sockets_.push_back(UdpSocket::open(ttl, &interface_address));
    } catch (const std::system_error& e) {
      last_failure = e;
    }
  }
  // One open socket is enough, so failures on other interfaces are dropped here.
  if (!sockets_.empty()) return;
  if (!interfaces.empty() && last_failure) throw *last_failure;
  // No interface to choose: the system's routing picks one.
  sockets_.push_back(UdpSocket::open(ttl, nullptr));
}

int SearchSockets::send_all(std::string_view datagram) {
  int error = 0;
  bool sent = false;
  for (UdpSocket& socket : sockets_) {
    if (int failed = socket.send_to(to_, datagram)) {
      error = failed;
    } else {
      sent = true;
    }
  }
  return sent ? 0 : error;
}

std::optional<SearchSockets::Datagram> SearchSockets::receive(char* buffer, std::size_t capacity,
                                                              double wait) {
  std::vector<std::size_t> readable = UdpSocket::wait_readable(sockets_, wait);
  if (readable.empty()) return std::nullopt;
  // Starting after the socket read last time, so that a busy one cannot
  // starve the others.
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    // With three sockets and next_ at 2, the order tried is 2, 0, 1.
    const std::size_t at = (next_ + i) % sockets_.size();
    if (std::find(readable.begin(), readable.end(), at) == readable.end()) continue;
    auto received = sockets_[at].receive(buffer, capacity);
    if (!received) continue;  // an ICMP error on one interface does not end the search
    next_ = (at + 1) % sockets_.size();
    return Datagram{received->size, received->sender.text()};
  }
  // Also reached when the readable sockets yielded no datagram, so an empty result does not prove
  // that the whole wait has passed.
  return std::nullopt;
}

}  // namespace lumeway
