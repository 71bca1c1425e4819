// IPv4 UDP sockets for discovery: the one place that knows the system's
// socket calls for them. One source file per system implements it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "net/ipv4.h"

namespace lumeway {

// While one lives, the system's socket library is usable (Winsock needs
// starting; elsewhere it is nothing). The owner of a process holds one.
class SocketLibrary {
 public:
  SocketLibrary();
  ~SocketLibrary();
  SocketLibrary(const SocketLibrary&) = delete;
  SocketLibrary& operator=(const SocketLibrary&) = delete;
};

// The addresses of the IPv4 interfaces that are up, not loopback and can
// send multicast, in the system's order, without duplicates, at most
// `limit` of them. Empty when the system cannot list them.
std::vector<Ipv4Address> multicast_interface_addresses(std::size_t limit);

// Room for the answers of every device on a network to all the copies of a
// search at once, should the reader be slow to wake (a few hundred bytes
// each); some systems give a UDP socket only 8 or 64 KiB by default.
inline constexpr int UDP_RECEIVE_BUFFER = 256 * 1024;

class UdpSocket {
 public:
  struct Received {
    std::size_t size = 0;  // bytes written to the caller's buffer
    Ipv4Address sender;
  };

  // An unbound socket (the system picks its port at the first send) with
  // this multicast time-to-live; with `outgoing`, multicast leaves through
  // the interface of that address. It asks for a receive buffer of
  // UDP_RECEIVE_BUFFER bytes (the system may grant less). Throws
  // std::system_error.
  static UdpSocket open(int multicast_ttl, const Ipv4Address* outgoing);

  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  ~UdpSocket();

  // 0 when the whole datagram went out, else the system's error number
  // (for std::system_category()).
  int send_to(const Ipv4Endpoint& to, std::string_view datagram);

  // One waiting datagram, cut to `capacity`; nullopt when none waits or the
  // system reports an earlier send's ICMP error here (a port or network
  // that refused), which must not end a search. Throws std::system_error on
  // any other failure.
  std::optional<Received> receive(char* buffer, std::size_t capacity);

  // Waits at most `seconds` until one of `sockets` has a datagram or an
  // error to read; returns the indexes of those that do (empty after the
  // wait, or when interrupted). Throws std::system_error.
  static std::vector<std::size_t> wait_readable(std::span<const UdpSocket> sockets, double seconds);

 private:
  explicit UdpSocket(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

}  // namespace lumeway
