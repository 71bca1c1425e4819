// Kept upstream connections: which answers leave a connection for the next
// request, what an origin does to an idle one, and the pool's bounds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/proxy_test_support.h"
#include "proxy/proxy_upstream.h"
#include "proxy/upstream_pool_posix.h"
#include "proxy/upstream_share_posix.h"

namespace lumeway {
namespace {

using namespace test;
using namespace std::chrono_literals;

struct BodySink : UpstreamSink {
  bool on_head(const UpstreamHead&) override {
    note_pool();
    return !stop_at_head;
  }
  bool on_piece(std::string_view piece) override {
    note_pool();
    body.append(piece);
    return true;
  }
  bool gone() override { return false; }
  // How many connections `watched` kept as the last thing reached the device.
  void note_pool() {
    if (watched) idle_at_last_send = watched->pool().idle_count();
  }
  bool stop_at_head = false;
  std::string body;
  std::shared_ptr<UpstreamShare> watched;
  std::size_t idle_at_last_send = 0;
};

// The next request head on `fd`; "" when the connection closes or stays
// silent for `limit`.
std::string next_request(int fd, std::chrono::milliseconds limit = 5s) {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n")) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return "";
    if (::recv(fd, &c, 1, 0) != 1) return "";
    head += c;
  }
  return head;
}

void reset_on_close(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

const std::string OK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// An origin that answers every request on a connection until it closes:
// the first request it gets with `first` (closing that connection after it
// when `close_after_first`), every other with OK. Counts connections and
// requests.
class KeepAliveOrigin {
 public:
  explicit KeepAliveOrigin(std::string first = OK, bool close_after_first = false)
      : first_(std::move(first)),
        close_after_first_(close_after_first),
        server_([this](ScriptedUpstream&, int fd, const std::string& head) {
          for (std::string request = head; !request.empty(); request = next_request(fd)) {
            bool first = requests_++ == 0;
            if (!send_text(fd, first ? first_ : OK)) return;
            if (first && close_after_first_) return;
          }
        }) {}

  std::string url() const { return server_.url("/v.mp4"); }
  std::size_t connections() { return server_.requests().size(); }
  int requests() const { return requests_; }

 private:
  std::string first_;
  bool close_after_first_;
  std::atomic<int> requests_{0};
  ScriptedUpstream server_;
};

UpstreamResult relay(const std::string& url, const std::shared_ptr<UpstreamShare>& share,
                     BodySink& sink, bool head = false) {
  return relay_upstream({url, head, "", 5, share}, sink);
}

TEST(UpstreamPool, OnlyAnAnswerReadToItsEndLeavesItsConnectionForTheNext) {
  struct Case {
    const char* name;
    std::string first;
    bool head;
    bool kept;
    bool origin_closes = false;
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 206 Partial Content\r\nContent-Length: 3\r\n\r\nabc", false, true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       false, true},
      {"head", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", true, true},
      {"error without body", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, true},
      {"error with body", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", false, false},
      {"origin closes", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc",
       false, false, true},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", false, false, true},
      {"body up to the close", "HTTP/1.1 200 OK\r\n\r\nabc", false, false, true},
      {"bytes after the answer", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcXYZ", false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeepAliveOrigin origin(c.first, c.origin_closes);
    auto share = make_upstream_share();
    BodySink first;
    first.watched = share;
    UpstreamResult result = relay(origin.url(), share, first, c.head);
    const bool error = c.first.starts_with("HTTP/1.1 404");
    EXPECT_EQ(result.end, error ? UpstreamEnd::error_status : UpstreamEnd::complete);
    // A kept connection is back before the answer's last bytes reach the
    // device, which may send its next request the moment it has them.
    if (c.kept && !error) {
      EXPECT_EQ(first.idle_at_last_send, 1u);
    }
    BodySink second;
    EXPECT_EQ(relay(origin.url(), share, second).end, UpstreamEnd::complete);
    EXPECT_EQ(second.body, "ok");
    EXPECT_EQ(origin.connections(), c.kept ? 1u : 2u);
  }
}

TEST(UpstreamPool, ARedirectAndItsTargetShareAConnection) {
  KeepAliveOrigin origin("HTTP/1.1 302 Found\r\nLocation: /t.mp4\r\nContent-Length: 0\r\n\r\n");
  BodySink sink;
  EXPECT_EQ(relay(origin.url(), make_upstream_share(), sink).end, UpstreamEnd::complete);
  EXPECT_EQ(sink.body, "ok");
  EXPECT_EQ(origin.connections(), 1u);
  EXPECT_EQ(origin.requests(), 2);
}

// A device that leaves after the head leaves the body unread: that
// connection is never asked again.
TEST(UpstreamPool, AnAnswerLeftUnreadClosesItsConnection) {
  KeepAliveOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n");  // body withheld
  auto share = make_upstream_share();
  BodySink leaving;
  leaving.stop_at_head = true;
  EXPECT_EQ(relay(origin.url(), share, leaving).end, UpstreamEnd::stopped);
  BodySink next;
  EXPECT_EQ(relay(origin.url(), share, next).end, UpstreamEnd::complete);
  EXPECT_EQ(next.body, "ok");
  EXPECT_EQ(origin.connections(), 2u);
  EXPECT_EQ(origin.requests(), 2);
}

// What an origin may do to a connection while it is idle in the pool: each
// makes the next request take a new connection, and the old one never
// carries a byte of it.
TEST(UpstreamPool, AConnectionTheOriginClosedWhileIdleIsNeverUsed) {
  enum class Idle { closes, resets, sends_stray_bytes };
  for (Idle idle : {Idle::closes, Idle::resets, Idle::sends_stray_bytes}) {
    SCOPED_TRACE(static_cast<int>(idle));
    std::atomic<bool> ended{false};
    std::atomic<bool> reused{false};
    std::atomic<int> connection_number{0};
    ScriptedUpstream origin([&](ScriptedUpstream&, int fd, const std::string&) {
      send_text(fd, OK);
      if (connection_number++ > 0) return;
      if (idle == Idle::resets) {
        reset_on_close(fd);  // closed when the script returns
      } else if (idle == Idle::closes) {
        ::shutdown(fd, SHUT_WR);
      } else {
        send_text(fd, "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n");
      }
      ended = true;
      // Anything the proxy sends on it from now on is a request on a
      // connection it should have dropped.
      if (idle != Idle::resets && !next_request(fd, 1s).empty()) reused = true;
    });
    auto share = make_upstream_share();
    BodySink first;
    ASSERT_EQ(relay(origin.url(), share, first).end, UpstreamEnd::complete);
    ASSERT_TRUE(eventually([&] { return ended.load(); }));
    std::this_thread::sleep_for(20ms);  // the close or the bytes reach the proxy's socket
    BodySink second;
    EXPECT_EQ(relay(origin.url(), share, second).end, UpstreamEnd::complete);
    EXPECT_EQ(second.body, "ok");
    EXPECT_EQ(origin.requests().size(), 2u);
    EXPECT_FALSE(reused);
  }
}

// An origin that closes a kept connection just as the next request reaches
// it: the request goes again on a new connection, and the device sees
// nothing of it.
TEST(UpstreamPool, ARequestTheKeptConnectionDroppedGoesAgainOnANewOne) {
  std::atomic<int> connection_number{0};
  ScriptedUpstream origin([&](ScriptedUpstream&, int fd, const std::string&) {
    send_text(fd, OK);
    if (connection_number++ > 0) return;
    if (!next_request(fd).empty()) reset_on_close(fd);  // closed when the script returns
  });
  auto share = make_upstream_share();
  BodySink first;
  ASSERT_EQ(relay(origin.url(), share, first).end, UpstreamEnd::complete);
  BodySink second;
  EXPECT_EQ(relay(origin.url(), share, second).end, UpstreamEnd::complete);
  EXPECT_EQ(second.body, "ok");
  EXPECT_EQ(origin.requests().size(), 2u);
}

// Two transfers at once never share a connection; both come back after.
TEST(UpstreamPool, TransfersAtOnceEachHaveAConnectionOfTheirOwn) {
  std::atomic<int> waiting{0};
  ScriptedUpstream origin([&](ScriptedUpstream& self, int fd, const std::string& head) {
    std::string request = head;
    while (!request.empty()) {
      if (waiting++ < 2) self.wait_release(5s);  // the first two answers wait for each other
      if (!send_text(fd, OK)) return;
      request = next_request(fd);
    }
  });
  auto share = make_upstream_share();
  std::vector<std::thread> transfers;
  std::atomic<int> complete{0};
  for (int i = 0; i < 2; ++i) {
    transfers.emplace_back([&] {
      BodySink sink;
      if (relay(origin.url(), share, sink).end == UpstreamEnd::complete) complete++;
    });
  }
  ASSERT_TRUE(eventually([&] { return waiting.load() == 2; }));
  origin.release();
  for (auto& t : transfers) t.join();
  EXPECT_EQ(complete, 2);
  EXPECT_EQ(origin.requests().size(), 2u);
  EXPECT_EQ(share->pool().idle_count(), 2u);
}

// A listening socket whose backlog completes connections without accept.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 32) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len)) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::unique_ptr<UpstreamConnection> connect() {
    auto connection = std::make_unique<UpstreamConnection>();
    auto opened = connection->open({"127.0.0.1", port_, false}, 5, addresses_, tls_, "", nullptr);
    if (opened != UpstreamConnection::Opened::ok) throw std::runtime_error("cannot connect");
    return connection;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  UpstreamAddressCache addresses_;
  UpstreamTlsContexts tls_;
};

TEST(UpstreamPool, KeepsFewConnectionsPerOriginAndInAllForALimitedTime) {
  Listener listener;
  {
    UpstreamPool pool(UpstreamPoolLimits{2, 3, 60s});
    for (int i = 0; i < 3; ++i) pool.give("a", listener.connect());
    EXPECT_EQ(pool.idle_count(), 2u) << "per origin";
    pool.give("b", listener.connect());
    pool.give("c", listener.connect());
    EXPECT_EQ(pool.idle_count(), 3u) << "in all";
    EXPECT_EQ(pool.take("a").get() != nullptr, true);
    EXPECT_EQ(pool.take("a"), nullptr) << "the oldest gave way to the others";
    EXPECT_NE(pool.take("b"), nullptr);
    EXPECT_EQ(pool.take("b"), nullptr) << "a connection is handed out once";
  }
  UpstreamPool pool(UpstreamPoolLimits{4, 16, 50ms});
  pool.give("a", listener.connect());
  EXPECT_NE(pool.take("a"), nullptr);
  pool.give("a", listener.connect());
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(pool.take("a"), nullptr) << "idle too long";
  EXPECT_EQ(pool.idle_count(), 0u);
}

}  // namespace
}  // namespace lumeway
