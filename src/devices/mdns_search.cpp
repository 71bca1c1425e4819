#include "devices/mdns_search.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "devices/dns_query.h"
#include "devices/mdns_answers.h"

namespace lumeway {
namespace {

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// An IPv4 UDP socket that is never bound to a chosen port: the system picks
// one at the first send, so it is never 5353 and responders answer it by
// unicast. It joins no group and selects no outgoing interface.
class UdpMdnsSocket final : public MdnsTransport {
 public:
  UdpMdnsSocket(const std::string& address, std::uint16_t port) {
    target_.sin_family = AF_INET;
    target_.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &target_.sin_addr) != 1) {
      throw std::invalid_argument("not an IPv4 address: " + address);
    }
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw_errno("mDNS socket");
    try {
      int ttl = 255;
      if (setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
        throw_errno("mDNS multicast TTL");
      }
      timeval wait{0, static_cast<suseconds_t>(MDNS_RECEIVE_WAIT * 1e6)};
      if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
        throw_errno("mDNS receive time-out");
      }
    } catch (...) {
      ::close(fd_);
      throw;
    }
  }
  ~UdpMdnsSocket() override { ::close(fd_); }
  UdpMdnsSocket(const UdpMdnsSocket&) = delete;
  UdpMdnsSocket& operator=(const UdpMdnsSocket&) = delete;

  bool send(std::span<const std::uint8_t> query) override {
    return ::sendto(fd_, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&target_),
                    sizeof target_) == static_cast<ssize_t>(query.size());
  }

  std::optional<MdnsDatagram> receive() override {
    MdnsDatagram datagram;
    datagram.bytes.resize(MDNS_MAX_DATAGRAM);
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // A longer datagram is cut to the buffer.
    ssize_t n = ::recvfrom(fd_, datagram.bytes.data(), datagram.bytes.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
      throw_errno("mDNS receive");
    }
    datagram.bytes.resize(static_cast<std::size_t>(n));
    char text[INET_ADDRSTRLEN] = {};
    if (from.sin_family == AF_INET) inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    datagram.sender = text;
    return datagram;
  }

 private:
  int fd_ = -1;
  sockaddr_in target_{};
};

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::vector<CastRecord> run_mdns_search(MdnsTransport& transport, double timeout,
                                        const std::function<double()>& now) {
  const auto query = cast_query();
  MdnsAnswers answers;
  const double end = now() + timeout;
  std::optional<double> last_send;  // none yet: the first pass sends at once
  while (now() < end) {
    if (!last_send || now() - *last_send > MDNS_RESEND_AFTER) {
      if (!transport.send(query)) break;  // no network: answer with what came so far
      last_send = now();
    }
    auto datagram = transport.receive();
    if (!datagram) continue;
    answers.add_datagram(datagram->bytes, datagram->sender);  // malformed ones are dropped
  }
  return answers.cast_records();
}

std::vector<CastRecord> mdns_find(double timeout, const std::string& address, std::uint16_t port) {
  UdpMdnsSocket socket(address, port);
  return run_mdns_search(socket, timeout, steady_seconds);
}

}  // namespace lumeway
