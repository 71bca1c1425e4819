// The UDP sockets of one discovery search.
//
// A search aimed at a multicast group goes out on every IPv4 interface that
// is up, not loopback and multicast-capable, one socket each with
// IP_MULTICAST_IF set to the interface's address: the route to the group
// (a VPN, a container bridge, a second network card) need not lead to the
// TVs. Each socket is unbound, so the system picks its port at the first
// send and answers come back to it by unicast. A search aimed at a unicast
// address (tests), or on a computer without such an interface, uses one
// socket that the system's routing places.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/ipv4.h"
#include "net/udp_socket.h"

namespace lumeway {

// More interfaces than this are not searched (the first ones are).
inline constexpr std::size_t MAX_SEARCH_INTERFACES = 32;

// `address` (dotted decimal) and `port`; std::invalid_argument "not an IPv4
// address: ..." for any other text.
Ipv4Endpoint search_target(const std::string& address, std::uint16_t port);

class SearchSockets {
 public:
  struct Datagram {
    std::size_t size = 0;  // bytes written to the caller's buffer
    std::string sender;    // source IPv4 address, dotted decimal
  };

  // Opens the sockets for sending to `to` with this multicast time-to-live.
  // A socket whose set-up fails is left out; when none can be set up the
  // last failure is thrown as std::system_error.
  SearchSockets(const Ipv4Endpoint& to, int ttl);

  // Sends `datagram` from every socket. Returns 0 when at least one send
  // succeeded, otherwise the system's error number of the last failure.
  int send_all(std::string_view datagram);

  // One datagram from any socket, waiting at most `wait` seconds; nullopt
  // when none came. A longer datagram is cut to `capacity`. Throws
  // std::system_error on a failure other than a time-out or interruption.
  std::optional<Datagram> receive(char* buffer, std::size_t capacity, double wait);

  std::size_t size() const noexcept { return sockets_.size(); }

 private:
  Ipv4Endpoint to_;
  std::vector<UdpSocket> sockets_;
  std::size_t next_ = 0;  // the socket read first next time, so none starves
};

}  // namespace lumeway
