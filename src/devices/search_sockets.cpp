#include "devices/search_sockets.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

namespace lumeway {
namespace {

bool is_multicast(const in_addr& address) {
  return (ntohl(address.s_addr) >> 28) == 0xE;  // 224.0.0.0/4
}

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const noexcept { freeifaddrs(list); }
};

// A socket that closes itself unless handed over.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// An unbound UDP socket; with `interface` set, multicast leaves through it.
int open_search_socket(int ttl, const in_addr* interface) {
  OwnedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0)
    throw std::system_error(errno, std::generic_category(), "cannot open a UDP socket");
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot set the multicast time-to-live");
  }
  if (interface &&
      ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, interface, sizeof *interface) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot choose the search interface");
  }
  return fd.release();
}

}  // namespace

std::vector<in_addr> multicast_interface_addresses() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return {};
  std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
  std::vector<in_addr> found;
  for (const ifaddrs* it = raw; it && found.size() < MAX_SEARCH_INTERFACES; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    const unsigned flags = it->ifa_flags;
    if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK) || !(flags & IFF_MULTICAST)) continue;
    in_addr address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
    bool known = std::any_of(found.begin(), found.end(),
                             [&](const in_addr& a) { return a.s_addr == address.s_addr; });
    if (!known) found.push_back(address);
  }
  return found;
}

SearchSockets::SearchSockets(const sockaddr_in& to, int ttl) : to_(to) {
  std::vector<in_addr> interfaces;
  if (is_multicast(to.sin_addr)) interfaces = multicast_interface_addresses();
  std::optional<std::system_error> last_failure;
  for (const in_addr& interface : interfaces) {
    try {
      fds_.push_back(open_search_socket(ttl, &interface));
    } catch (const std::system_error& e) {
      last_failure = e;
    }
  }
  if (!fds_.empty()) return;
  if (!interfaces.empty() && last_failure) throw *last_failure;
  // No interface to choose: the system's routing picks one.
  fds_.push_back(open_search_socket(ttl, nullptr));
}

SearchSockets::~SearchSockets() {
  for (int fd : fds_) ::close(fd);
}

int SearchSockets::send_all(std::string_view datagram) {
  int error = 0;
  bool sent = false;
  for (int fd : fds_) {
    if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                 sizeof to_) == static_cast<ssize_t>(datagram.size())) {
      sent = true;
    } else {
      error = errno ? errno : EIO;
    }
  }
  return sent ? 0 : error;
}

std::optional<SearchSockets::Datagram> SearchSockets::receive(char* buffer, std::size_t capacity,
                                                              double wait) {
  std::vector<pollfd> polls;
  polls.reserve(fds_.size());
  for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
  const int ms = wait > 0 ? static_cast<int>(std::min(wait, 86400.0) * 1000 + 0.5) : 0;
  int ready = ::poll(polls.data(), polls.size(), ms);
  if (ready < 0) {
    if (errno == EINTR) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "search receive failed");
  }
  for (std::size_t i = 0; ready > 0 && i < polls.size(); ++i) {
    const std::size_t at = (next_ + i) % polls.size();
    if (!(polls[at].revents & (POLLIN | POLLERR))) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(polls[at].fd, buffer, capacity, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      // ICMP errors reported on one interface's socket do not end the search.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED) {
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "search receive failed");
    }
    next_ = (at + 1) % polls.size();
    Datagram datagram;
    datagram.size = static_cast<std::size_t>(n);
    char text[INET_ADDRSTRLEN] = {};
    if (from.sin_family == AF_INET) ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    datagram.sender = text;
    return datagram;
  }
  return std::nullopt;
}

}  // namespace lumeway
