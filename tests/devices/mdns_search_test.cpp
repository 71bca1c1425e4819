/*
 * Tests the search for cast receivers over mDNS at two levels. The loop tests drive
 * run_mdns_search through a transport whose clock, during a search, moves only as the loop
 * receives, so send times and the end are checked exactly without real waiting. The mdns_find
 * tests exchange real datagrams with a responder thread on loopback, whose port is handed to the
 * search. At both levels DnsBuilder makes the answers and the resulting records are compared.
 */
#include "devices/mdns_search.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "devices/dns_query.h"
#include "dns_builder.h"

namespace lumeway {
namespace {

using testing_dns::Bytes;
using testing_dns::DnsBuilder;

constexpr const char* SERVICE = "_googlecast._tcp.local";

// Built from cast_query() itself, so comparisons show that the search sends these bytes unchanged,
// not that their content is right.
Bytes expected_query() {
  auto q = cast_query();
  return Bytes(q.begin(), q.end());
}

// The PTR is the one answer; SRV, TXT and A are the three additional records counted in header().
// The A record comes last, so dropping the final byte damages its address.
Bytes full_answer(const char* instance, std::uint16_t port, std::uint8_t last_octet) {
  return DnsBuilder()
      .header(0, 1, 0, 3)
      .ptr(SERVICE, instance)
      .srv(instance, port, "tv.local")
      .txt(instance, {"fn=Den", "md=Chromecast", "ca=5"})
      .a("tv.local", {192, 0, 2, last_octet})
      .bytes();
}

// A network on a fake clock: receive() jumps the clock to the next arrival,
// or by the whole receive wait when nothing arrives in it.
class FakeNetwork final : public MdnsTransport {
 public:
  double clock = 0.0;
  std::vector<double> send_times;
  std::vector<Bytes> sent;
  int receives = 0;
  int fail_send = -1;  // index of the send that fails
  // Datagrams to deliver after the n-th send, with their delay.
  std::function<std::vector<std::pair<double, MdnsDatagram>>(std::size_t)> on_send;
  std::function<void()> on_receive;

  // A send's index is the number of sends that succeeded before it; a refused one is not recorded.
  // With fail_send = 1 the first query goes out and the repeat is refused.
  bool send(std::span<const std::uint8_t> query) override {
    if (static_cast<int>(sent.size()) == fail_send) return false;
    send_times.push_back(clock);
    sent.emplace_back(query.begin(), query.end());
    if (on_send) {
      for (auto& [delay, datagram] : on_send(sent.size() - 1)) {
        arrivals_.push_back({clock + delay, std::move(datagram)});
      }
      // receive() looks only at the front, so the queue must be in time order. The stable sort
      // keeps datagrams due at the same moment in the order they were queued.
      std::stable_sort(arrivals_.begin(), arrivals_.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    return true;
  }

  std::optional<MdnsDatagram> receive() override {
    ++receives;
    if (on_receive) on_receive();
    if (!arrivals_.empty() && arrivals_.front().first <= clock + MDNS_RECEIVE_WAIT) {
      // A datagram that is already overdue is handed over at once; max() keeps the clock from
      // running backwards.
      clock = std::max(clock, arrivals_.front().first);
      auto datagram = std::move(arrivals_.front().second);
      arrivals_.pop_front();
      return datagram;
    }
    clock += MDNS_RECEIVE_WAIT;
    return std::nullopt;
  }

  // Appends without sorting, so calls must be made in time order: a late datagram at the front
  // would hold back earlier ones behind it.
  void arrive(double at, MdnsDatagram datagram) { arrivals_.push_back({at, std::move(datagram)}); }

  std::vector<CastRecord> search(double timeout) {
    return run_mdns_search(*this, timeout, [this] { return clock; });
  }

 private:
  std::deque<std::pair<double, MdnsDatagram>> arrivals_;
};

TEST(MdnsSearchLoopTest, WithoutAnswersSendsAbout0_1p2_2p4AndEndsAfter2p8) {
  FakeNetwork net;  // the clock starts at 0: the first pass must still send
  EXPECT_TRUE(net.search(2.5).empty());
  ASSERT_EQ(net.send_times.size(), 3u);
  EXPECT_NEAR(net.send_times[0], 0.0, 1e-9);
  // Every pass here lasts the whole receive wait, and the times fit a wait of 0.4 s: 1.2 is the
  // first multiple above 1.0. The pass begun at 2.4, still under 2.5, runs on to 2.8.
  EXPECT_NEAR(net.send_times[1], 1.2, 1e-9);
  EXPECT_NEAR(net.send_times[2], 2.4, 1e-9);
  EXPECT_NEAR(net.clock, 2.8, 1e-9);
  for (const auto& query : net.sent) EXPECT_EQ(query, expected_query());
}

TEST(MdnsSearchLoopTest, RepeatsAtTheFirstPassMoreThanOneSecondAfterTheLastSend) {
  FakeNetwork net;
  net.clock = 50.0;
  // A datagram every quarter second keeps every pass short.
  for (int k = 1; k <= 20; ++k) {
    // Quarters are exact in binary, which permits the exact comparisons below. Arrivals run to
    // 55.0, beyond the limit at 53.0, so the queue does not run dry.
    net.arrive(50.0 + 0.25 * k, {DnsBuilder().header(0, 0).bytes(), "10.0.0.1"});
  }
  net.search(3.0);
  ASSERT_EQ(net.send_times.size(), 3u);
  EXPECT_DOUBLE_EQ(net.send_times[1], 51.25);  // 51.0 is not more than 1.0 s later
  // Counted from the repeat at 51.25: 52.25 is exactly 1.0 s later and does not qualify, so 52.5
  // does. The next, 53.75, would be past the limit.
  EXPECT_DOUBLE_EQ(net.send_times[2], 52.5);
}

TEST(MdnsSearchLoopTest, AReceiverAnsweringEveryQueryIsListedOnce) {
  FakeNetwork net;
  net.on_send = [](std::size_t) {
    std::vector<std::pair<double, MdnsDatagram>> out;
    out.push_back({0.05, {full_answer("Den._googlecast._tcp.local", 8009, 10), "192.0.2.10"}});
    return out;
  };
  auto found = net.search(2.5);
  EXPECT_GE(net.sent.size(), 2u);
  EXPECT_EQ(found, (std::vector<CastRecord>{
                       {"cast://192.0.2.10:8009", "Den", "192.0.2.10", "Chromecast", true}}));
}

TEST(MdnsSearchLoopTest, AMalformedDatagramIsDroppedAndTheSearchGoesOn) {
  FakeNetwork net;
  // A DNS header takes 12 bytes, so this pointer stands at offset 12 and refers to itself.
  // Following it without a limit would never end.
  net.arrive(0.1, {DnsBuilder().header(0, 1).pointer(12).bytes(), "192.0.2.66"});
  Bytes cut = full_answer("Cut._googlecast._tcp.local", 8009, 11);
  // The address now has three bytes. The records before it are whole, yet nothing from this
  // datagram may be listed.
  cut.pop_back();
  net.arrive(0.2, {cut, "192.0.2.11"});
  net.arrive(0.3, {full_answer("Den._googlecast._tcp.local", 8009, 10), "192.0.2.10"});
  auto found = net.search(1.0);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].ip, "192.0.2.10");
}

TEST(MdnsSearchLoopTest, AFailedSendEndsTheSearchQuietly) {
  FakeNetwork first;
  first.fail_send = 0;
  EXPECT_TRUE(first.search(2.5).empty());
  EXPECT_EQ(first.receives, 0);
  EXPECT_EQ(first.clock, 0.0);

  FakeNetwork later;
  later.fail_send = 1;
  later.on_send = [](std::size_t) {
    std::vector<std::pair<double, MdnsDatagram>> out;
    out.push_back({0.05, {full_answer("Den._googlecast._tcp.local", 8009, 10), "192.0.2.10"}});
    return out;
  };
  EXPECT_EQ(later.search(10.0).size(), 1u);  // what the first answer gave
  // The answer moves the clock to 0.05; empty waits then lead to 0.45, 0.85 and 1.25, the first
  // pass more than 1.0 s after the send.
  EXPECT_NEAR(later.clock, 1.25, 1e-9);      // ended at the failed repeat, long before 10 s
}

TEST(MdnsSearchLoopTest, AReceiveFailureIsPassedOn) {
  FakeNetwork net;
  net.on_receive = [] { throw std::system_error(ENOMEM, std::generic_category(), "receive"); };
  // A failed receive throws, whereas a failed send just ends the search with what was found.
  EXPECT_THROW(net.search(2.5), std::system_error);
}

// A responder on loopback: answers every datagram that reaches it with the
// datagrams `answers` gives, and keeps what it received.
class LoopbackResponder {
 public:
  explicit LoopbackResponder(std::vector<Bytes> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 in addr lets the system choose a free port, which getsockname reads back for port().
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd_);
      throw std::system_error(errno, std::generic_category(), "bind");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses the socket and the answers from its first moment.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~LoopbackResponder() {
    thread_.request_stop();
    // Joined before the socket is closed, so serve() never polls a closed descriptor. The 50 ms
    // poll bounds how long an idle thread takes to notice the stop.
    thread_.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  std::vector<std::pair<Bytes, std::uint16_t>> queries() {
    std::lock_guard<std::mutex> guard(lock_);
    return queries_;
  }

 private:
  void serve(std::stop_token stop) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < give_up) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      Bytes buf(65536);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      buf.resize(static_cast<std::size_t>(n));
      {
        std::lock_guard<std::mutex> guard(lock_);
        // Recorded before any answer is sent, so a searcher holding an answer can count on its
        // query being in queries().
        queries_.push_back({buf, ntohs(from.sin_port)});
      }
      for (const auto& answer : answers_) {
        ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  std::vector<Bytes> answers_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex lock_;
  std::vector<std::pair<Bytes, std::uint16_t>> queries_;
  std::jthread thread_;
};

std::vector<CastRecord> sorted(std::vector<CastRecord> records) {
  std::sort(records.begin(), records.end(),
            [](const CastRecord& a, const CastRecord& b) { return a.name < b.name; });
  return records;
}

TEST(MdnsFindTest, FindsReceiversThroughARealSocket) {
  LoopbackResponder responder({
      full_answer("Den._googlecast._tcp.local", 8010, 10),
      // Only a PTR: listed at 8009 and the datagram's source address.
      DnsBuilder().header(0, 1).ptr(SERVICE, "Attic-Speaker._googlecast._tcp.local").bytes(),
  });
  auto found = mdns_find(2.0, "127.0.0.1", responder.port());
  // Sorted by name so that the order of arrival does not matter. The first record takes its port
  // and address from SRV and A, not from the loopback source.
  EXPECT_EQ(sorted(found),
            (std::vector<CastRecord>{
                {"cast://127.0.0.1:8009", "Attic-Speaker", "127.0.0.1", "", std::nullopt},
                {"cast://192.0.2.10:8010", "Den", "192.0.2.10", "Chromecast", true},
            }));
  // The query went out at once and again after a second, from one port of
  // the system's choice.
  auto queries = responder.queries();
  ASSERT_GE(queries.size(), 2u);
  for (const auto& [bytes, port] : queries) {
    EXPECT_EQ(bytes, expected_query());
    // An unchanging source port means that the repeats leave from the same socket as the first
    // query.
    EXPECT_EQ(port, queries[0].second);
    EXPECT_NE(port, MDNS_PORT);
  }
}

// A datagram of exactly `size` bytes: a PTR naming `instance`, a filler
// record, and an A record that takes the last four bytes.
Bytes datagram_of_size(const char* instance, std::size_t size) {
  DnsBuilder head;
  head.header(0, 3).ptr(SERVICE, instance).name("f");
  std::size_t a_record = 3 + 10 + 4;  // name "a", fixed fields, address
  // The name "f" is already in head.size(); 10 is the filler's fixed fields and 17 the closing A
  // record. The size must exceed their sum, or the unsigned subtraction wraps, and the filler must
  // fit 16 bits.
  std::size_t filler = size - head.size() - 10 - a_record;
  head.fixed(99, static_cast<std::uint16_t>(filler)).raw(std::string(filler, 'x'));
  head.a("a", {10, 0, 0, 1});
  EXPECT_EQ(head.size(), size);
  return head.bytes();
}

TEST(MdnsFindTest, ReadsAtMost9000BytesOfADatagram) {
  LoopbackResponder responder({
      datagram_of_size("Fits._googlecast._tcp.local", MDNS_MAX_DATAGRAM),
      // Cut to 9000 bytes, its A record lacks a byte: dropped whole.
      datagram_of_size("TooLong._googlecast._tcp.local", MDNS_MAX_DATAGRAM + 1),
  });
  auto found = mdns_find(0.5, "127.0.0.1", responder.port());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "Fits");
}

TEST(MdnsFindTest, AFailedSendEndsTheSearchAtOnce) {
  // Broadcast without SO_BROADCAST is refused by the system: nothing leaves.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(mdns_find(60.0, "255.255.255.255", 9).empty());
  // Half the 60 s timeout is ample on a slow machine, yet still proves that the search did not run
  // its course.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(MdnsFindTest, AnAddressThatIsNotIpv4IsRefused) {
  EXPECT_THROW(mdns_find(1.0, "not-an-address", 5353), std::invalid_argument);
}

}  // namespace
}  // namespace lumeway
