// The proxy against a scripted upstream: answers and failures that a normal
// web server does not give on demand, and the activity bookkeeping.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/version.h"
#include "proxy/lan_proxy.h"
#include "proxy/proxy_admission.h"
#include "proxy/proxy_server.h"
#include "proxy/proxy_test_support.h"

namespace lumeway {
namespace {

using namespace test;

class ProxyEdge : public ::testing::Test {
 protected:
  void make_proxy(double upstream_timeout = 20) {
    LanProxyOptions options;
    options.clock = [this] { return now_.load(); };
    options.timeouts.upstream = upstream_timeout;
    proxy_ = std::make_unique<LanProxy>(options);
  }
  void SetUp() override { make_proxy(); }

  std::pair<std::uint16_t, std::string> register_url(const std::string& url) {
    return split_proxy_url(proxy_->url_for(url, "127.0.0.1"));
  }

  std::atomic<double> now_{1000.0};
  std::unique_ptr<LanProxy> proxy_;
};

// Sends `head` and then `total` bytes in pieces of `piece` every `pause`,
// noting when the proxy closes its side. Bounded by `limit`.
void trickle(ScriptedUpstream& self, int fd, const std::string& head, std::size_t total,
             std::size_t piece, std::chrono::milliseconds pause,
             std::chrono::milliseconds limit = 60s) {
  if (!send_text(fd, head)) return self.note_closed();
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (std::size_t sent = 0; sent < total && std::chrono::steady_clock::now() < deadline;
       sent += piece) {
    if (!send_text(fd, std::string(std::min(piece, total - sent), 'v'))) return self.note_closed();
    if (self.wait_release(pause)) return;
  }
}

TEST_F(ProxyEdge, OnlyUserAgentRangeAndNoCodingReachTheUpstream) {
  ScriptedUpstream upstream([](ScriptedUpstream&, int fd, const std::string&) {
    send_text(fd,
              "HTTP/1.1 206 Partial Content\r\nContent-Length: 3\r\n"
              "Content-Range: bytes 1000-1002/1003\r\nX-Upstream: 1\r\n\r\nabc");
  });
  auto [port, key] = register_url(upstream.url("/v.mp4?sig=1"));
  DeviceConnection device(port);
  device.send(request_text("GET", "/" + key + ".mp4",
                           "Range: bytes=1000-\r\nCookie: secret\r\nX-Device: tv\r\n"
                           "Accept-Encoding: gzip\r\nUser-Agent: SomeTV/1.0\r\n"));
  auto reply = device.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 206);
  EXPECT_EQ(reply->body, "abc");
  EXPECT_FALSE(reply->header("X-Upstream"));
  EXPECT_EQ(reply->header("Content-Type"), "video/mp4") << "none came from the upstream";
  EXPECT_EQ(reply->header_names(),
            (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length",
                                      "Content-Range", "Accept-Ranges", "transferMode.dlna.org",
                                      "contentFeatures.dlna.org"}));
  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& sent = requests[0];
  EXPECT_TRUE(sent.starts_with("GET /v.mp4?sig=1 HTTP/1.1\r\n")) << sent;
  EXPECT_NE(sent.find("\r\nUser-Agent: " + std::string(UA) + "\r\n"), std::string::npos) << sent;
  // The open range is asked for as its first window.
  EXPECT_NE(sent.find("\r\nRange: bytes=1000-263143\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\r\nAccept-Encoding: identity\r\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("Cookie"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("X-Device"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("gzip"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("SomeTV"), std::string::npos) << sent;
}

TEST_F(ProxyEdge, BodyWithoutLengthEndsWithTheConnection) {
  const std::string body(200000, 'b');
  ScriptedUpstream upstream([&](ScriptedUpstream&, int fd, const std::string& request) {
    if (request.starts_with("HEAD")) {
      send_text(fd, "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nConnection: close\r\n\r\n");
    } else if (request.find("/chunked") != std::string::npos) {
      // A length beside the chunked coding is not the body's length.
      send_text(fd,
                "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 5\r\n"
                "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n");
    } else {
      send_text(fd,
                "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nConnection: close\r\n\r\n" + body);
    }
  });
  {
    auto [port, key] = register_url(upstream.url("/plain"));
    DeviceConnection device(port);
    device.send(request_text("GET", "/" + key + ".mp4"));
    auto reply = device.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_FALSE(reply->header("Content-Length"));
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(reply->body == body) << reply->body.size();
  }
  {
    auto [port, key] = register_url(upstream.url("/chunked"));
    DeviceConnection device(port);
    device.send(request_text("GET", "/" + key + ".mp4"));
    auto reply = device.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->header("Content-Length"));
    EXPECT_EQ(reply->body, "abcdefg");
  }
  {
    // A HEAD gets the head its GET would get, closing announced and done.
    auto [port, key] = register_url(upstream.url("/plain"));
    DeviceConnection device(port);
    device.send(request_text("HEAD", "/" + key + ".mp4"));
    auto reply = device.read_reply(true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("Connection"), "close");
    std::string rest;
    EXPECT_TRUE(device.read_to_close(rest, 5s));
    EXPECT_EQ(rest, "");
  }
}

// An upstream that answers a whole-file 206, without a type, to a request
// without Range: strict TVs refuse a 206 they did not ask for.
TEST_F(ProxyEdge, WholeFilePartialAnswerWithoutRangeBecomesA200) {
  ScriptedUpstream upstream([](ScriptedUpstream&, int fd, const std::string&) {
    send_text(fd,
              "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\n"
              "Content-Length: 4\r\nContent-Range: bytes 0-3/4\r\n\r\nabcd");
  });
  auto [port, key] = register_url(upstream.url());
  DeviceConnection device(port);
  device.send(request_text("GET", "/" + key + ".mp4"));
  auto reply = device.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Content-Type"), "video/mp4");
  EXPECT_EQ(reply->header("Content-Length"), "4");
  EXPECT_FALSE(reply->header("Content-Range"));
  EXPECT_EQ(reply->body, "abcd");
}

TEST_F(ProxyEdge, UpstreamResetMidTransferClosesTheDeviceConnection) {
  ScriptedUpstream upstream([](ScriptedUpstream&, int fd, const std::string&) {
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(100000, 'x'));
    std::this_thread::sleep_for(200ms);
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    // The runner closes it: a reset.
  });
  auto [port, key] = register_url(upstream.url());
  DeviceConnection device(port);
  device.send(request_text("GET", "/" + key + ".mp4"));
  auto head = device.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "1000000");
  std::string body;
  bool reset = true;
  ASSERT_TRUE(device.read_to_close(body, 30s, &reset));
  EXPECT_FALSE(reset) << "a clean close, not a reset";
  EXPECT_EQ(body, std::string(100000, 'x'));
  EXPECT_TRUE(eventually([&] { return proxy_->active() == 0; }));
}

TEST_F(ProxyEdge, UpstreamClosingBeforeItsStatusLineGives502) {
  ScriptedUpstream upstream([](ScriptedUpstream&, int, const std::string&) {});
  auto [port, key] = register_url(upstream.url());
  DeviceConnection device(port);
  device.send(request_text("GET", "/" + key + ".mp4"));
  auto reply = device.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 502);
}

TEST_F(ProxyEdge, SilentUpstreamTimesOut) {
  make_proxy(1);  // a short upstream time-out instead of 20 s
  ScriptedUpstream upstream([](ScriptedUpstream& self, int fd, const std::string& request) {
    if (request.find("/mid") != std::string::npos) {
      send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc");
    }
    self.wait_release(30s);
  });
  {
    auto [port, key] = register_url(upstream.url("/start"));
    DeviceConnection device(port);
    device.send(request_text("GET", "/" + key + ".mp4"));
    auto reply = device.read_reply(false, 20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 502);
  }
  {
    auto [port, key] = register_url(upstream.url("/mid"));
    DeviceConnection device(port);
    device.send(request_text("GET", "/" + key + ".mp4"));
    auto head = device.read_head(20s);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    std::string body;
    ASSERT_TRUE(device.read_to_close(body, 20s));
    EXPECT_EQ(body, "abc");
  }
  upstream.release();
}

// Receives from `fd` until `out` holds `size` bytes; false when the peer
// closed or nothing more came within `limit`.
bool receive_at_least(int fd, std::string& out, std::size_t size, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (out.size() < size) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Body that has come from the upstream reaches the device without waiting
// for more: however the proxy groups what it reads, nothing is held back
// while the upstream is quiet.
TEST_F(ProxyEdge, BodyIsPassedOnWhileTheUpstreamWaits) {
  const std::size_t sizes[] = {1, 1000, 16384, 65535, 65536, 70000, 3 * 65536 + 10};
  for (std::size_t first : sizes) {
    SCOPED_TRACE(first);
    const std::string part1(first, 'a'), part2(1000, 'b');
    ScriptedUpstream upstream([&](ScriptedUpstream& self, int fd, const std::string&) {
      std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(first + part2.size()) + "\r\n\r\n";
      if (!send_text(fd, head + part1)) return;
      if (self.wait_release(60s)) send_text(fd, part2);
    });
    auto [port, key] = register_url(upstream.url());
    DeviceConnection device(port);
    device.send(request_text("GET", "/" + key + ".mp4"));
    std::string got;
    // Generous: this is about whether the bytes come at all before the
    // upstream sends more, not how fast.
    bool head_seen = false;
    std::size_t head_end = 0;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      ASSERT_TRUE(receive_at_least(device.fd(), got, got.size() + 1, 20s));
      if (!head_seen && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
        head_seen = true;
        head_end += 4;
      }
      if (head_seen && got.size() >= head_end + first) break;
    }
    ASSERT_TRUE(head_seen);
    ASSERT_EQ(got.size(), head_end + first) << "more than the upstream has sent";
    EXPECT_TRUE(got.substr(head_end) == part1);
    upstream.release();
    ASSERT_TRUE(receive_at_least(device.fd(), got, head_end + first + part2.size(), 20s));
    EXPECT_TRUE(got.substr(head_end) == part1 + part2);
  }
}

// Learns of the proxy's close of `fd` by reading: the proxy sends nothing.
void wait_for_close(ScriptedUpstream& self, int fd) {
  char byte;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      if (::recv(fd, &byte, 1, 0) <= 0) return self.note_closed();
    }
    if (self.wait_release(0ms)) return;
  }
}

TEST_F(ProxyEdge, DeviceGoingAwayEndsTheUpstreamTransferPromptly) {
  make_proxy(60);  // longer than the bound below: the upstream time-out must not be what ends it
  enum class Upstream {
    trickling,  // the proxy learns of the device at its next write
    stalled,    // the head, then nothing: only watching the device tells
    silent,     // no answer yet (a seek waiting on the upstream)
  };
  struct Case {
    const char* name;
    Upstream upstream;
    bool reset;  // the device resets rather than closes
  };
  const Case cases[] = {{"trickling, close", Upstream::trickling, false},
                        {"trickling, reset", Upstream::trickling, true},
                        {"stalled, reset", Upstream::stalled, true},
                        {"stalled, close", Upstream::stalled, false},
                        {"silent, close", Upstream::silent, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUpstream upstream([&](ScriptedUpstream& self, int fd, const std::string&) {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n";
      switch (c.upstream) {
        case Upstream::trickling:
          return trickle(self, fd, head, 100000000, 1000, 20ms);
        case Upstream::stalled:
          send_text(fd, head + "abc");
          return wait_for_close(self, fd);
        case Upstream::silent:
          return wait_for_close(self, fd);
      }
    });
    auto [port, key] = register_url(upstream.url());
    auto device = std::make_unique<DeviceConnection>(port);
    device->send(request_text("GET", "/" + key + ".mp4", "Range: bytes=5000-\r\n"));
    if (c.upstream == Upstream::silent) {
      ASSERT_TRUE(eventually([&] { return upstream.requests().size() == 1; }));
    } else {
      ASSERT_TRUE(device->read_head());
    }
    ASSERT_TRUE(eventually([&] { return proxy_->active() == 1; }));
    auto left = std::chrono::steady_clock::now();
    if (c.reset) {
      device->reset_now();
    } else {
      device.reset();
    }
    ASSERT_TRUE(eventually([&] { return upstream.closed_at().has_value(); }, 15s));
    EXPECT_LT(*upstream.closed_at() - left, 15s);
    EXPECT_TRUE(eventually([&] { return proxy_->active() == 0; }));
    upstream.release();
  }
}

// A device that stops reading (a paused TV with a full window) ends its
// transfer after the stall limit, its connection is reset, and the proxy
// goes idle as usual.
TEST_F(ProxyEdge, DeviceThatStopsReadingEndsItsTransfer) {
  LanProxyOptions options;
  options.clock = [this] { return now_.load(); };
  options.timeouts.upstream = 300;  // never what ends it here
  options.timeouts.device_stall = 0.5;
  proxy_ = std::make_unique<LanProxy>(options);
  ScriptedUpstream upstream([](ScriptedUpstream& self, int fd, const std::string&) {
    trickle(self, fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n", 1000000000, 65536,
            0ms);
  });
  auto [port, key] = register_url(upstream.url());
  DeviceConnection device(port);
  int small = 4096;
  ::setsockopt(device.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  device.send(request_text("GET", "/" + key + ".mp4"));
  ASSERT_TRUE(device.read_head());
  ASSERT_TRUE(eventually([&] { return proxy_->active() == 1; }));
  // Reads nothing more: the window fills and the proxy's writes stop.
  EXPECT_TRUE(eventually([&] { return proxy_->active() == 0; }, 30s));
  std::string rest;
  bool reset = false;
  EXPECT_TRUE(device.read_to_close(rest, 30s, &reset));
  EXPECT_TRUE(reset) << "a peer that does not read is reset, not left to drain";
  ASSERT_TRUE(eventually([&] { return upstream.closed_at().has_value(); }));
  now_ = proxy_->last() + IDLE_EXIT_SECONDS;
  EXPECT_FALSE(proxy_->busy());
  upstream.release();
}

// A connection idle between requests (or before its first) is closed after
// the idle limit.
TEST_F(ProxyEdge, IdleConnectionsAreClosed) {
  LanProxyOptions options;
  options.timeouts.connection_idle = 0.5;
  proxy_ = std::make_unique<LanProxy>(options);
  ScriptedUpstream upstream([](ScriptedUpstream&, int fd, const std::string&) {
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
  });
  auto [port, key] = register_url(upstream.url());
  DeviceConnection kept_alive(port);
  kept_alive.send(request_text("HEAD", "/" + key + ".mp4"));
  auto reply = kept_alive.read_reply(true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  DeviceConnection silent(port);
  for (DeviceConnection* device : {&kept_alive, &silent}) {
    std::string rest;
    EXPECT_TRUE(device->read_to_close(rest, 30s));
    EXPECT_EQ(rest, "");
  }
}

int thread_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// One address holds at most MAX_CONNECTIONS_PER_ADDRESS connections: a
// newcomer from it takes the place of its longest-idle one, so that a host
// flooding the proxy with idle connections neither locks the TV out nor
// makes it hold threads without limit.
TEST_F(ProxyEdge, ANewcomerTakesThePlaceOfItsAddresssLongestIdleConnection) {
  auto [port, key] = register_url("http://127.0.0.1:9/v.mp4");
  const int threads_before = thread_count();
  std::vector<std::unique_ptr<DeviceConnection>> held;
  for (std::size_t i = 0; i < MAX_CONNECTIONS_PER_ADDRESS; ++i) {
    held.push_back(std::make_unique<DeviceConnection>(port));
    std::this_thread::sleep_for(2ms);  // accepted in this order, idle since then
  }
  // held[1] was active last: held[0], then held[2], ... are the longest idle.
  held[1]->send(request_text("GET", "/unknown.mp4"));
  auto reply = held[1]->read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
  std::string rest;
  ASSERT_TRUE(held[1]->read_to_close(rest, 10s));  // an error closes its connection
  held[1] = std::make_unique<DeviceConnection>(port);

  for (int i = 0; i < 3 * static_cast<int>(MAX_DEVICE_CONNECTIONS); ++i) {
    DeviceConnection newcomer(port);
    newcomer.send(request_text("GET", "/unknown.mp4"));
    auto answer = newcomer.read_reply(false, 10s);
    ASSERT_TRUE(answer) << "newcomer " << i;
    EXPECT_EQ(answer->status, 404);
  }
  EXPECT_TRUE(held[0]->read_to_close(rest, 10s)) << "the longest idle went first";
  EXPECT_LE(thread_count(), threads_before + static_cast<int>(MAX_CONNECTIONS_PER_ADDRESS) + 4);
}

// Connections that are sending a response are never the ones closed: with
// every place of an address taken by transfers, a newcomer is refused.
TEST_F(ProxyEdge, ConnectionsSendingAResponseAreNeverClosedForANewcomer) {
  ScriptedUpstream upstream([](ScriptedUpstream& self, int fd, const std::string&) {
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabc");
    if (self.wait_release(30s)) send_text(fd, "def");
  });
  auto [port, key] = register_url(upstream.url());
  std::vector<std::unique_ptr<DeviceConnection>> transfers;
  for (std::size_t i = 0; i < MAX_CONNECTIONS_PER_ADDRESS; ++i) {
    transfers.push_back(std::make_unique<DeviceConnection>(port));
    transfers.back()->send(request_text("GET", "/" + key + ".mp4"));
    ASSERT_TRUE(transfers.back()->read_head()) << "transfer " << i;
  }
  for (int i = 0; i < 5; ++i) {
    DeviceConnection newcomer(port);
    std::string rest;
    ASSERT_TRUE(newcomer.read_to_close(rest, 10s)) << "newcomer " << i;
    EXPECT_EQ(rest, "");
  }
  upstream.release();
  for (auto& transfer : transfers) {
    std::string body;
    char buf[16];
    auto until = std::chrono::steady_clock::now() + 10s;
    // (What came with the head may wait in the connection's buffer.)
    while (!body.ends_with("def") && std::chrono::steady_clock::now() < until) {
      long n = ::recv(transfer->fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      body.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(body.ends_with("def")) << "a transfer was cut: " << body;
  }
}

// Devices whose transfers stay open are served side by side, and so are the
// next ones after they end (threads that served earlier devices take them).
TEST_F(ProxyEdge, OpenTransfersDoNotHoldUpTheNextDevice) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ScriptedUpstream upstream([](ScriptedUpstream& self, int fd, const std::string&) {
      send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabc");
      if (self.wait_release(30s)) send_text(fd, "def");
    });
    auto [port, key] = register_url(upstream.url());
    std::vector<std::unique_ptr<DeviceConnection>> devices;
    for (int i = 0; i < 5; ++i) {
      devices.push_back(std::make_unique<DeviceConnection>(port));
      devices.back()->send(request_text("GET", "/" + key + ".mp4"));
      ASSERT_TRUE(devices.back()->read_head()) << "device " << i;
    }
    EXPECT_TRUE(eventually([&] { return proxy_->active() == 5; }));
    upstream.release();
    EXPECT_TRUE(eventually([&] { return proxy_->active() == 0; }));
  }
}

TEST_F(ProxyEdge, BusyFollowsTransfersAndTheIdleTime) {
  LanProxyOptions options;
  options.clock = [this] { return now_.load(); };
  LanProxy proxy(options);
  EXPECT_FALSE(proxy.busy()) << "no server yet";
  now_ = 5000.0;
  EXPECT_FALSE(proxy.busy()) << "still no server";
  EXPECT_TRUE(proxy.idle()) << "the proxy process may end without ever serving";

  ScriptedUpstream upstream([](ScriptedUpstream& self, int fd, const std::string&) {
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabc");
    if (self.wait_release(30s)) send_text(fd, "def");
  });
  auto [port, key] = split_proxy_url(proxy.url_for(upstream.url(), "127.0.0.1"));
  // Registering makes a server but is no activity: quiet since the start.
  EXPECT_EQ(proxy.last(), 1000.0);
  EXPECT_FALSE(proxy.busy());

  now_ = 6000.0;
  DeviceConnection device(port);
  device.send(request_text("GET", "/" + key + ".mp4"));
  auto head = device.read_head();
  ASSERT_TRUE(head);
  ASSERT_TRUE(eventually([&] { return proxy.active() == 1; }));
  EXPECT_TRUE(eventually([&] { return proxy.last() == 6000.0; })) << "renewed by the piece relayed";
  now_ = 100000.0;
  EXPECT_TRUE(proxy.busy()) << "a transfer in progress, however old";
  EXPECT_FALSE(proxy.idle());

  upstream.release();
  auto reply_done = eventually([&] { return proxy.active() == 0; });
  ASSERT_TRUE(reply_done);
  EXPECT_EQ(proxy.last(), 100000.0);
  now_ = 100000.0 + 89.9;
  EXPECT_TRUE(proxy.busy());
  EXPECT_FALSE(proxy.idle());
  now_ = 100000.0 + 90.0;
  EXPECT_FALSE(proxy.busy());
  EXPECT_TRUE(proxy.idle());
}

// A device that still holds its connection after the last response (the
// system still sending what the device has not taken yet) keeps the proxy:
// the idle time counts from the close.
TEST_F(ProxyEdge, ADeviceClosingItsConnectionRenewsTheIdleTime) {
  LanProxyOptions options;
  options.clock = [this] { return now_.load(); };
  LanProxy proxy(options);
  ScriptedUpstream upstream([](ScriptedUpstream&, int fd, const std::string&) {
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
  });
  auto [port, key] = split_proxy_url(proxy.url_for(upstream.url(), "127.0.0.1"));
  now_ = 6000.0;
  {
    DeviceConnection device(port);
    device.send(request_text("GET", "/" + key + ".mp4"));
    ASSERT_TRUE(device.read_head());
    ASSERT_TRUE(eventually([&] { return proxy.active() == 0; }));
    EXPECT_EQ(proxy.last(), 6000.0);
    now_ = 7000.0;  // the device keeps its connection open meanwhile
  }
  EXPECT_TRUE(eventually([&] { return proxy.last() == 7000.0; }));
  now_ = 7000.0 + 89.9;
  EXPECT_FALSE(proxy.idle());
}

}  // namespace
}  // namespace lumeway
