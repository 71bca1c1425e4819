#include "devices/mdns_search.h"

#include <chrono>
#include <stdexcept>
#include <string_view>

#include "devices/dns_query.h"
#include "devices/mdns_answers.h"
#include "devices/search_sockets.h"

namespace lumeway {
namespace {

// The query goes out on every interface facing a network (see
// SearchSockets); responders answer each socket by unicast.
class UdpMdnsSocket final : public MdnsTransport {
 public:
  UdpMdnsSocket(const std::string& address, std::uint16_t port)
      : sockets_(search_target(address, port), 255) {}

  bool send(std::span<const std::uint8_t> query) override {
    return sockets_.send_all(
               std::string_view(reinterpret_cast<const char*>(query.data()), query.size())) == 0;
  }

  std::optional<MdnsDatagram> receive() override {
    MdnsDatagram datagram;
    datagram.bytes.resize(MDNS_MAX_DATAGRAM);
    auto got = sockets_.receive(reinterpret_cast<char*>(datagram.bytes.data()),
                                datagram.bytes.size(), MDNS_RECEIVE_WAIT);
    if (!got) return std::nullopt;
    datagram.bytes.resize(got->size);
    datagram.sender = std::move(got->sender);
    return datagram;
  }

 private:
  SearchSockets sockets_;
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
