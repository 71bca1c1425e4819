// The proxy's device servers and its WinHTTP upstream relay, against the
// loopback servers that scripts/windows-tests.sh starts
// (tests/tools/http_test_servers.py); a device is played by the HTTP client.
#include <gtest/gtest.h>
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "net/http_client.h"
#include "net/udp_socket.h"
#include "proxy/lan_proxy.h"

namespace lumeway {
namespace {

// What /big serves: every byte value, over and over.
std::string big_body() {
  std::string body;
  for (int round = 0; round < 400; ++round) {
    for (int b = 0; b < 256; ++b) body.push_back(static_cast<char>(b));
  }
  return body;
}

class ProxyRelayWin : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* http = std::getenv("LUMEWAY_TEST_HTTP_PORT");
    const char* closed = std::getenv("LUMEWAY_TEST_CLOSED_PORT");
    ASSERT_TRUE(http && *http && closed && *closed)
        << "LUMEWAY_TEST_* not set: run these tests with scripts/windows-tests.sh";
    http_port_ = http;
    closed_port_ = closed;
  }

  std::string upstream(const std::string& path, const std::string& port = "") const {
    return "http://127.0.0.1:" + (port.empty() ? http_port_ : port) + path;
  }

  // The device's request for `upstream` through `proxy`.
  static HttpResponse through(LanProxy& proxy, const std::string& upstream,
                              const std::string& method = "GET") {
    HttpRequest request;
    request.method = method;
    request.url = proxy.url_for(upstream, "127.0.0.1");
    request.lan_device = true;
    request.total_timeout = 30;
    return http_request(request);
  }

  std::optional<std::string> header(const HttpResponse& response, const std::string& name) {
    for (const auto& [key, value] : response.headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }

  SocketLibrary sockets_;
  std::string http_port_;
  std::string closed_port_;
};

TEST_F(ProxyRelayWin, RelaysAWholeBodyAndItsLength) {
  LanProxy proxy;
  HttpResponse got = through(proxy, upstream("/big"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(header(got, "Content-Length"), "102400");
  EXPECT_TRUE(got.body == big_body()) << "body of " << got.body.size() << " bytes differs";
  // The request ends once the upstream's end is seen, which may come after
  // the device has every byte.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (proxy.active() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(proxy.active(), 0);
}

TEST_F(ProxyRelayWin, FailuresUpstreamBecomeTheDevicesStatus) {
  LanProxy proxy;
  struct Case {
    std::string method;
    std::string upstream;
    long status;
  } cases[] = {
      {"GET", upstream("/none"), 404},                 // an error answer is passed on
      {"GET", upstream("/bytes", closed_port_), 502},  // nobody there
      // A HEAD goes on as a HEAD, which this server does not serve.
      {"HEAD", upstream("/big"), 501},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(through(proxy, c.upstream, c.method).status, c.status)
        << c.method << " " << c.upstream;
  }
}

TEST_F(ProxyRelayWin, AnUpstreamThatStallsEndsTheTransferShort) {
  LanProxyOptions options;
  options.timeouts.upstream = 1;
  LanProxy proxy(options);
  // 100 bytes announced, 5 sent, then silence: the device gets the head and
  // those 5, then the close (never a made-up end).
  std::optional<HttpResponse> got;
  try {
    got = through(proxy, upstream("/stall"));
  } catch (const HttpError&) {
    return;  // WinHTTP reports the short body as a failure
  }
  EXPECT_EQ(got->status, 200);
  EXPECT_LT(got->body.size(), 100u);
}

TEST_F(ProxyRelayWin, StoppingEndsIdleDeviceConnectionsAtOnce) {
  auto proxy = std::make_unique<LanProxy>();
  std::string url = proxy->url_for(upstream("/big"), "127.0.0.1");
  const auto port = static_cast<u_short>(std::stoi(url.substr(url.rfind(':') + 1)));
  SOCKET device = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(device, INVALID_SOCKET);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(::connect(device, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  // The connection is served (and idles in its wait for a request) before
  // the stop; the stop must not wait out the idle limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  proxy.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ::closesocket(device);
}

}  // namespace
}  // namespace lumeway
