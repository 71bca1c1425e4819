#include "net/udp_socket.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

namespace lumeway {
namespace {

// SIO_UDP_CONNRESET, which MinGW's headers lack.
constexpr DWORD UDP_CONNRESET_CONTROL = _WSAIOW(IOC_VENDOR, 12);

// INVALID_SOCKET has all bits set and so becomes -1 here. Handles are compared with this value,
// not tested by sign.
constexpr std::intptr_t NO_SOCKET = static_cast<std::intptr_t>(INVALID_SOCKET);

SOCKET native(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

IN_ADDR to_in_addr(const Ipv4Address& address) {
  IN_ADDR out{};
  std::memcpy(&out.S_un.S_addr, address.bytes.data(), 4);
  return out;
}

Ipv4Address from_in_addr(const IN_ADDR& address) {
  Ipv4Address out;
  std::memcpy(out.bytes.data(), &address.S_un.S_addr, 4);
  return out;
}

// Winsock's last error must be read before another call can replace it, so call this straight
// after the failure.
[[noreturn]] void throw_wsa(const char* what) {
  throw std::system_error(WSAGetLastError(), std::system_category(), what);
}

}  // namespace

SocketLibrary::SocketLibrary() {
  WSADATA data;
  // WSAStartup returns its error itself instead of leaving it for WSAGetLastError. If this throws,
  // the destructor does not run, so WSACleanup is called just for a start that succeeded.
  if (int rc = WSAStartup(MAKEWORD(2, 2), &data); rc != 0) {
    throw std::system_error(rc, std::system_category(), "cannot start Winsock");
  }
}

SocketLibrary::~SocketLibrary() { WSACleanup(); }

std::vector<Ipv4Address> multicast_interface_addresses(std::size_t limit) {
  // The list is sized by a first call that fails with the size it needs;
  // an outgoing added in between makes the second call fail again.
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // 16 KB is the first guess. On overflow the call writes the size it needs here, and the next
  // pass allocates that much.
  ULONG size = 16 * 1024;
  std::unique_ptr<unsigned char[]> storage;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    storage = std::make_unique<unsigned char[]>(size);
    rc = GetAdaptersAddresses(AF_INET, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(storage.get()), &size);
  }
  // Covers a list that still did not fit after three tries as well as a system with no addresses
  // to report.
  if (rc != NO_ERROR) return {};
  std::vector<Ipv4Address> found;
  // The adapters and their addresses are linked inside `storage`, which has to stay alive until
  // the loop ends.
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(storage.get());
       adapter && found.size() < limit; adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    if (adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    if (adapter->Flags & IP_ADAPTER_NO_MULTICAST) continue;
    // One adapter can have several addresses, so the limit is checked for each address and not
    // just between adapters.
    for (auto* unicast = adapter->FirstUnicastAddress; unicast && found.size() < limit;
         unicast = unicast->Next) {
      const SOCKADDR* address = unicast->Address.lpSockaddr;
      if (!address || address->sa_family != AF_INET) continue;
      Ipv4Address ipv4 = from_in_addr(reinterpret_cast<const SOCKADDR_IN*>(address)->sin_addr);
      // Drops 127.x.x.x even where the adapter's type is not loopback.
      if (ipv4.bytes[0] == 127) continue;
      if (std::find(found.begin(), found.end(), ipv4) == found.end()) found.push_back(ipv4);
    }
  }
  return found;
}

UdpSocket UdpSocket::open(int multicast_ttl, const Ipv4Address* outgoing) {
  // Not inherited by the processes this one starts.
  UdpSocket socket(static_cast<std::intptr_t>(
      WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)));
  if (socket.handle_ == NO_SOCKET) throw_wsa("cannot open a UDP socket");
  const SOCKET s = native(socket.handle_);
  DWORD ttl = static_cast<DWORD>(multicast_ttl);
  if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&ttl),
                 sizeof ttl) != 0) {
    throw_wsa("cannot set the multicast time-to-live");
  }
  // Best effort: a smaller buffer still works.
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&UDP_RECEIVE_BUFFER),
             sizeof UDP_RECEIVE_BUFFER);
  if (outgoing) {
    IN_ADDR chosen = to_in_addr(*outgoing);
    if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&chosen),
                   sizeof chosen) != 0) {
      throw_wsa("cannot choose the search outgoing");
    }
  }
  // An ICMP "port unreachable" for an earlier send would otherwise make
  // every later receive on this socket fail with WSAECONNRESET.
  BOOL report = FALSE;
  DWORD returned = 0;
  WSAIoctl(s, UDP_CONNRESET_CONTROL, &report, sizeof report, nullptr, 0, &returned, nullptr,
           nullptr);
  u_long nonblocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonblocking) != 0) throw_wsa("cannot open a UDP socket");
  return socket;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, NO_SOCKET)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  // Without this test a self-move would close the socket and keep its dead handle.
  if (this != &other) {
    if (handle_ != NO_SOCKET) closesocket(native(handle_));
    handle_ = std::exchange(other.handle_, NO_SOCKET);
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (handle_ != NO_SOCKET) closesocket(native(handle_));
}

int UdpSocket::send_to(const Ipv4Endpoint& to, std::string_view datagram) {
  SOCKADDR_IN target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(to.port);
  target.sin_addr = to_in_addr(to.address);
  int sent = sendto(native(handle_), datagram.data(), static_cast<int>(datagram.size()), 0,
                    reinterpret_cast<const SOCKADDR*>(&target), sizeof target);
  if (sent == static_cast<int>(datagram.size())) return 0;
  // The last error has meaning after SOCKET_ERROR alone. A short send gets ERROR_WRITE_FAULT
  // instead, so a failure is not mistaken for 0.
  int error = sent == SOCKET_ERROR ? WSAGetLastError() : 0;
  return error ? error : ERROR_WRITE_FAULT;
}

std::optional<UdpSocket::Received> UdpSocket::receive(char* buffer, std::size_t capacity) {
  SOCKADDR_IN from{};
  int from_len = sizeof from;
  // The length must fit an int. 65536 is above the largest UDP payload over IPv4, 65507 bytes, so
  // the bound cuts nothing off.
  int n =
      recvfrom(native(handle_), buffer, static_cast<int>(std::min<std::size_t>(capacity, 65536)), 0,
               reinterpret_cast<SOCKADDR*>(&from), &from_len);
  if (n == SOCKET_ERROR) {
    int error = WSAGetLastError();
    // A longer datagram is cut to the buffer, as on POSIX systems.
    if (error == WSAEMSGSIZE) {
      // The buffer is full at this point: with a capacity of 1500, a datagram of 2000 bytes gives
      // 1500 and the rest is lost.
      n = static_cast<int>(std::min<std::size_t>(capacity, 65536));
    } else if (error == WSAEWOULDBLOCK || error == WSAECONNRESET || error == WSAEINTR) {
      return std::nullopt;
    } else {
      throw std::system_error(error, std::system_category(), "search receive failed");
    }
  }
  Received received;
  received.size = static_cast<std::size_t>(n);
  if (from.sin_family == AF_INET) received.sender = from_in_addr(from.sin_addr);
  return received;
}

std::vector<std::size_t> UdpSocket::wait_readable(std::span<const UdpSocket> sockets,
                                                  double seconds) {
  std::vector<WSAPOLLFD> polls;
  polls.reserve(sockets.size());
  for (const UdpSocket& socket : sockets) {
    WSAPOLLFD poll{};
    poll.fd = native(socket.handle_);
    poll.events = POLLRDNORM;
    polls.push_back(poll);
  }
  // 1.5 s gives 1500 ms, and anything above a day gives 86400000, which still fits an int. Zero or
  // less gives 0, an immediate check, since a negative timeout would wait forever.
  const int ms = seconds > 0 ? static_cast<int>(std::min(seconds, 86400.0) * 1000 + 0.5) : 0;
  int ready = WSAPoll(polls.data(), static_cast<ULONG>(polls.size()), ms);
  if (ready == SOCKET_ERROR) throw_wsa("search receive failed");
  std::vector<std::size_t> readable;
  for (std::size_t i = 0; ready > 0 && i < polls.size(); ++i) {
    // `polls` was filled in the order of `sockets`, so i is also the caller's index.
    if (polls[i].revents & (POLLRDNORM | POLLERR)) readable.push_back(i);
  }
  return readable;
}

}  // namespace lumeway
