/*
 * Finds the local IPv4 address this machine would use to reach a host, by connecting a UDP socket
 * to it and reading back the address the system chose. Connecting a datagram socket sends no
 * packet, so the host need not be up or listening. Winsock must already be started in the process,
 * and each failing step throws std::runtime_error.
 */
#include "proxy/proxy_local_address.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <memory>
#include <stdexcept>
#include <system_error>

#include "net/unique_fd.h"

namespace lumeway {
namespace {

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};

std::string reason(int err) { return std::system_category().message(err); }

}  // namespace

std::string local_address_facing(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // Owns the list before the result is checked, so the throws below free it too.
  std::unique_ptr<addrinfo, AddrinfoDeleter> list(found);
  if (rc != 0 || !list) throw std::runtime_error("cannot resolve " + host + ": " + reason(rc));
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    throw std::runtime_error("cannot open a socket: " + reason(WSAGetLastError()));
  }
  UniqueSocket probe(static_cast<int>(s));
  // Picks a route and with it the socket's local address, which getsockname then reports.
  if (::connect(s, list->ai_addr, static_cast<int>(list->ai_addrlen)) != 0) {
    throw std::runtime_error("no route to " + host + ": " + reason(WSAGetLastError()));
  }
  sockaddr_in local{};
  int len = sizeof local;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    throw std::runtime_error("cannot read the local address: " + reason(WSAGetLastError()));
  }
  char text[INET_ADDRSTRLEN] = {0};
  if (!inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) {
    throw std::runtime_error("cannot read the local address");
  }
  return text;
}

}  // namespace lumeway
