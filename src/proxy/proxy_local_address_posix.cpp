/*
 * Finds which of the host's IPv4 addresses a device would see, by letting the system route a UDP
 * socket towards it. The steps depend on each other: resolve the name, connect the socket, then
 * ask the socket for its own address.
 */
#include "proxy/proxy_local_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "net/posix_descriptor.h"
#include "proxy/proxy_socket.h"

namespace lumeway {
namespace {

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};

}  // namespace

std::string local_address_facing(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  // Restricts the results to IPv4, which the sockaddr_in and the text buffer below rely on.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // Owns the list before the first check, so each throw below frees it.
  std::unique_ptr<addrinfo, AddrinfoDeleter> list(found);
  if (rc != 0 || !list) {
    throw std::runtime_error("cannot resolve " + host + ": " + gai_strerror(rc));
  }
  UniqueSocket probe(open_socket(AF_INET, SOCK_DGRAM, 0, false));
  if (!probe)
    throw std::runtime_error(std::string("cannot open a socket: ") + std::strerror(errno));
  // Connecting is what fixes the local address; before it, the socket would report 0.0.0.0. Only
  // the first resolved address is tried.
  if (::connect(probe.get(), list->ai_addr, list->ai_addrlen) != 0) {
    throw std::runtime_error("no route to " + host + ": " + std::strerror(errno));
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    throw std::runtime_error(std::string("cannot read the local address: ") + std::strerror(errno));
  }
  char text[INET_ADDRSTRLEN] = {0};
  if (!inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) {
    throw std::runtime_error("cannot read the local address");
  }
  return text;
}

}  // namespace lumeway
