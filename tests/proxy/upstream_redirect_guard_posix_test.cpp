// Redirects the upstream clients refuse: from https to plain http, and from
// a server outside this machine and its networks to an address inside them
// (the answer of a service only the LAN can reach would go to the device).
// The redirect then stands: the device gets its status.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "proxy/proxy_test_support.h"
#include "proxy/proxy_upstream.h"
#include "support/loopback_https_server.h"
#include "support/scoped_env.h"

namespace lumeway {
namespace {

using namespace test;

struct BodySink : UpstreamSink {
  bool on_head(const UpstreamHead&) override { return true; }
  bool on_piece(std::string_view piece) override {
    body.append(piece);
    return true;
  }
  bool gone() override { return false; }
  std::string body;
};

std::string redirect_to(const std::string& location) {
  return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}

// A service on loopback that only this machine should reach.
struct LocalService {
  ScriptedUpstream server{[](ScriptedUpstream&, int fd, const std::string&) {
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret");
  }};
};

TEST(UpstreamRedirectGuard, HttpsNeverLeadsToPlainHttp) {
  LocalService plain;
  TestPki pki = make_test_pki();
  TempFile ca(pki.ca_cert_pem);
  LoopbackHttpsServer tls(pki, [&](const std::string& head) {
    if (head.starts_with("GET /same-scheme ")) return redirect_to("/final");
    if (head.starts_with("GET /final ")) return LoopbackHttpsServer::response(200, "final");
    return redirect_to(plain.server.url("/admin"));
  });
  ScopedEnv trust("SSL_CERT_FILE", ca.path());
  BodySink refused;
  UpstreamResult result =
      relay_upstream({tls.base_url() + "/down", false, "", 5, make_upstream_share()}, refused);
  EXPECT_EQ(result.end, UpstreamEnd::error_status);
  EXPECT_EQ(result.status, 302);
  EXPECT_TRUE(plain.server.requests().empty());

  BodySink followed;
  result = relay_upstream({tls.base_url() + "/same-scheme", false, "", 5, make_upstream_share()},
                          followed);
  EXPECT_EQ(result.end, UpstreamEnd::complete);
  EXPECT_EQ(followed.body, "final");
}

// Through a proxy server for web requests (libcurl): the target a redirect
// names is judged, since the proxy server resolves it.
TEST(UpstreamRedirectGuard, ThroughAProxyServerInternalTargetsAreNotFollowed) {
  ScriptedUpstream proxy_server([](ScriptedUpstream&, int fd, const std::string& head) {
    if (head.starts_with("GET http://192.0.2.1/outside ")) {
      send_text(fd, redirect_to("http://198.51.100.7/next"));
    } else if (head.starts_with("GET http://198.51.100.7/next ")) {
      send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
    } else if (head.starts_with("GET http://192.0.2.1/to-loopback ")) {
      send_text(fd, redirect_to("http://127.0.0.2:8080/admin"));
    } else if (head.starts_with("GET http://192.0.2.1/to-private ")) {
      send_text(fd, redirect_to("//10.0.0.1/x"));
    } else {
      send_text(fd, redirect_to("http://localhost/admin"));
    }
  });
  ScopedEnv http_proxy("http_proxy", proxy_server.url(""));
  ScopedEnv no_proxy("no_proxy", "");
  ScopedEnv no_proxy_upper("NO_PROXY", "");
  for (const char* path : {"/to-loopback", "/to-private", "/to-localhost"}) {
    SCOPED_TRACE(path);
    BodySink sink;
    std::size_t before = proxy_server.requests().size();
    UpstreamResult result = relay_upstream(
        {std::string("http://192.0.2.1") + path, false, "", 5, make_upstream_share()}, sink);
    EXPECT_EQ(result.end, UpstreamEnd::error_status);
    EXPECT_EQ(result.status, 302);
    EXPECT_EQ(proxy_server.requests().size(), before + 1) << "the redirect was followed";
  }
  BodySink sink;
  UpstreamResult result =
      relay_upstream({"http://192.0.2.1/outside", false, "", 5, make_upstream_share()}, sink);
  EXPECT_EQ(result.end, UpstreamEnd::complete);
  EXPECT_EQ(sink.body, "next");
}

// The proxy's own client, in a network namespace of this thread's own where
// loopback also holds 192.0.2.10, an address outside every internal range:
// the first upstream is there, the service it points to on 127.0.0.1.
TEST(UpstreamRedirectGuard, FromOutsideInternalAddressesAreNotFollowed) {
  std::string skipped;
  std::thread in_namespace([&] {
    // Threads started from here on share this one's network namespace.
    if (::unshare(CLONE_NEWNET) != 0 ||
        std::system("ip link set lo up && ip addr add 192.0.2.10/32 dev lo") != 0) {
      skipped = "needs root and network namespaces";
      return;
    }
    LocalService local;
    const std::string inside = local.server.url("/admin");
    ScriptedUpstream outside(
        [&](ScriptedUpstream& self, int fd, const std::string& head) {
          if (head.starts_with("GET /loopback ")) {
            send_text(fd, redirect_to(inside));
          } else if (head.starts_with("GET /mapped ")) {
            send_text(fd, redirect_to("http://[::ffff:127.0.0.1]:" +
                                      inside.substr(inside.rfind(':') + 1)));
          } else if (head.starts_with("GET /localhost ")) {
            send_text(fd, redirect_to("http://localhost:" + inside.substr(inside.rfind(':') + 1)));
          } else if (head.starts_with("GET /private ")) {
            send_text(fd, redirect_to("//10.0.0.1/x"));
          } else if (head.starts_with("GET /outside ")) {
            send_text(fd, redirect_to(self.url("/target")));
          } else {
            send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ntarget");
          }
        },
        "192.0.2.10");
    for (const char* path : {"/loopback", "/mapped", "/localhost", "/private"}) {
      SCOPED_TRACE(path);
      BodySink sink;
      UpstreamResult result = relay_upstream({outside.url(path), false, "", 3, nullptr}, sink);
      EXPECT_EQ(result.end, UpstreamEnd::error_status);
      EXPECT_EQ(result.status, 302);
      EXPECT_EQ(sink.body, "");
    }
    EXPECT_TRUE(local.server.requests().empty()) << "the local service was reached";
    BodySink sink;
    UpstreamResult result = relay_upstream({outside.url("/outside"), false, "", 3, nullptr}, sink);
    EXPECT_EQ(result.end, UpstreamEnd::complete);
    EXPECT_EQ(sink.body, "target");
    // An upstream that is itself on this machine may send the device on
    // to its neighbours (the existing redirect cases).
    ScriptedUpstream loopback_first(
        [&](ScriptedUpstream&, int fd, const std::string&) { send_text(fd, redirect_to(inside)); });
    BodySink local_sink;
    result = relay_upstream({loopback_first.url("/x"), false, "", 3, nullptr}, local_sink);
    EXPECT_EQ(result.end, UpstreamEnd::complete);
    EXPECT_EQ(local_sink.body, "secret");
  });
  in_namespace.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace lumeway
