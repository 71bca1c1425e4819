// The upstream client on its own, against a scripted web server: answers a
// normal server does not give on demand, and what the device gets of each.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/proxy_test_support.h"
#include "proxy/proxy_upstream.h"
#include "support/loopback_https_server.h"
#include "support/scoped_env.h"

namespace lumeway {
namespace {

using namespace test;
using namespace std::chrono_literals;

struct RecordingSink : UpstreamSink {
  bool on_head(const UpstreamHead& h) override {
    ++heads;
    head = h;
    return true;
  }
  bool on_piece(std::string_view piece) override {
    EXPECT_EQ(heads, 1) << "a piece before the head";
    EXPECT_LE(piece.size(), PROXY_PIECE_BYTES);
    body.append(piece);
    return true;
  }
  bool gone() override { return false; }
  int heads = 0;
  UpstreamHead head{};
  std::string body;
};

std::string path_of(const std::string& request_head) {
  std::size_t start = request_head.find(' ') + 1;
  return request_head.substr(start, request_head.find(' ', start) - start);
}

// Sends `text` a few bytes at a time with a pause between, as a slow link
// splits an answer.
void dribble(int fd, const std::string& text, std::size_t step) {
  for (std::size_t at = 0; at < text.size(); at += step) {
    if (!send_text(fd, text.substr(at, step))) return;
    std::this_thread::sleep_for(2ms);
  }
}

// One byte at a time, 150 ms apart, until the peer is gone.
void dribble_slowly(int fd, const std::string& text) {
  for (char c : text) {
    if (!send_text(fd, std::string(1, c))) return;
    std::this_thread::sleep_for(150ms);
  }
}

class UpstreamClient : public ::testing::Test {
 protected:
  UpstreamClient()
      : upstream_([this](ScriptedUpstream&, int fd, const std::string& request) {
          answer(fd, path_of(request));
        }) {}

  void answer(int fd, const std::string& path) {
    const std::string ok3 = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n";
    auto redirect = [&](const std::string& location) {
      send_text(fd,
                "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
    };
    if (path == "/target.mp4" || path == "/dir/sub/target.mp4" || path == "/query-only?v=2" ||
        path == "/target%20file.mp4") {
      send_text(fd, ok3 + "abc");
    } else if (path == "/interim") {
      send_text(fd, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" +
                        ok3 + "abc");
    } else if (path == "/relative") {
      redirect("target.mp4");
    } else if (path == "/dir/x?q=1") {
      redirect("sub/target.mp4");
    } else if (path == "/dir/dots") {
      redirect("../dir/./sub/x/../target.mp4");
    } else if (path == "/query-only") {
      redirect("?v=2");
    } else if (path == "/spaced") {
      redirect("/target file.mp4");
    } else if (path == "/absolute-path") {
      redirect("/target.mp4");
    } else if (path == "/scheme-relative") {
      redirect(upstream_.url("/target.mp4").substr(5));  // "//127.0.0.1:port/..."
    } else if (path == "/absolute") {
      redirect(upstream_.url("/target.mp4"));
    } else if (path == "/ftp") {
      redirect("ftp://127.0.0.1/target.mp4");
    } else if (path == "/no-reason") {
      send_text(fd, "HTTP/1.1 200\r\nContent-Length: 3\r\n\r\nabc");
    } else if (path == "/bare-lf") {
      send_text(fd, "HTTP/1.1 200 OK\nContent-Type: video/mp4\nContent-Length: 3\n\nabc");
    } else if (path == "/odd-fields") {
      send_text(fd,
                "HTTP/1.1 200 OK\r\nBad Name: x\r\nContent-Length : 3\r\nX-Ctl: a\x01"
                "b\r\n folded\r\nX-Fold: a\r\n b\r\nno colon\r\n\r\nabc");
    } else if (path == "/bad-length") {
      send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3x\r\n\r\nabc");
    } else if (path == "/missing") {
      send_text(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nnope!");
    } else if (path == "/short") {
      send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    } else if (path == "/until-close") {
      dribble(fd, "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n\r\n" + std::string(5000, 'u'),
              997);
    } else if (path == "/chunked") {
      dribble(fd,
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
              "5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: 1\r\n\r\n",
              3);
    } else if (path == "/trickling-head") {
      // A byte every 150 ms: each wait is short, the whole head is not.
      dribble_slowly(fd, "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(40, 'p') +
                             "\r\nContent-Length: 3\r\n\r\nabc");
    } else if (path == "/huge-head") {
      send_text(fd, "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(70000, 'f') + "\r\n\r\nabc");
    } else if (path == "/bad-chunk") {
      send_text(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n");
    }
  }

  UpstreamResult relay(const std::string& path, RecordingSink& sink) {
    return relay_upstream({upstream_.url(path), false, "", 5, nullptr}, sink);
  }

  ScriptedUpstream upstream_;
};

TEST_F(UpstreamClient, AnswersAndWhatTheDeviceGetsOfThem) {
  struct Case {
    std::string path;
    UpstreamEnd end;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/interim", UpstreamEnd::complete, 200, "abc"},
      {"/relative", UpstreamEnd::complete, 200, "abc"},
      {"/dir/x?q=1", UpstreamEnd::complete, 200, "abc"},
      // Resolved as RFC 3986 says: dot segments, a query alone, a space.
      {"/dir/dots", UpstreamEnd::complete, 200, "abc"},
      {"/query-only", UpstreamEnd::complete, 200, "abc"},
      {"/spaced", UpstreamEnd::complete, 200, "abc"},
      {"/absolute-path", UpstreamEnd::complete, 200, "abc"},
      {"/scheme-relative", UpstreamEnd::complete, 200, "abc"},
      {"/absolute", UpstreamEnd::complete, 200, "abc"},
      {"/until-close", UpstreamEnd::complete, 200, std::string(5000, 'u')},
      // Heads as servers send them: no reason, bare LF line ends, white
      // space before a colon, fields the parser would refuse the answer for.
      {"/no-reason", UpstreamEnd::complete, 200, "abc"},
      {"/bare-lf", UpstreamEnd::complete, 200, "abc"},
      {"/odd-fields", UpstreamEnd::complete, 200, "abc"},
      // A length that cannot be read is never guessed at.
      {"/bad-length", UpstreamEnd::unreachable, 0, ""},
      {"/chunked", UpstreamEnd::complete, 200, "hello world"},
      // A redirect away from the web: the redirect stands.
      {"/ftp", UpstreamEnd::error_status, 302, ""},
      {"/missing", UpstreamEnd::error_status, 404, ""},
      // What came before the failure still reaches the device.
      {"/short", UpstreamEnd::cut_short, 200, "abc"},
      {"/bad-chunk", UpstreamEnd::cut_short, 200, "abc"},
      {"/huge-head", UpstreamEnd::unreachable, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingSink sink;
    UpstreamResult result = relay(c.path, sink);
    EXPECT_EQ(result.end, c.end);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(sink.body, c.body);
    EXPECT_EQ(sink.heads, c.end == UpstreamEnd::complete || c.end == UpstreamEnd::cut_short);
  }
  // Each redirect asked for the address it named.
  auto requests = upstream_.requests();
  auto asked = [&](const std::string& path) {
    for (const auto& r : requests) {
      if (path_of(r) == path) return true;
    }
    return false;
  };
  EXPECT_TRUE(asked("/dir/sub/target.mp4"));
  EXPECT_TRUE(asked("/target.mp4"));
}

TEST_F(UpstreamClient, HeadFieldsReachTheDeviceAsTheUpstreamSentThem) {
  ScriptedUpstream upstream([](ScriptedUpstream&, int fd, const std::string&) {
    send_text(fd,
              "HTTP/1.1 206 Partial Content\r\ncontent-type: video/mp4\r\n"
              "Content-Range: bytes 2-4/10\r\nContent-Length: 3\r\n\r\ncde");
  });
  RecordingSink sink;
  UpstreamResult result =
      relay_upstream({upstream.url("/v.mp4"), false, "bytes=2-4", 5, nullptr}, sink);
  EXPECT_EQ(result.end, UpstreamEnd::complete);
  EXPECT_EQ(sink.head.status, 206);
  EXPECT_EQ(sink.head.content_type, "video/mp4");
  EXPECT_EQ(sink.head.content_range, "bytes 2-4/10");
  EXPECT_EQ(sink.head.content_length, "3");
  EXPECT_EQ(sink.body, "cde");
  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("\r\nHost: 127.0.0.1:"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("\r\nRange: bytes=2-4\r\n"), std::string::npos) << requests[0];
}

// A head that trickles in a byte at a time must still be whole within the
// time-out, not within the time-out per byte.
TEST_F(UpstreamClient, AHeadThatTricklesInHasOneDeadline) {
  RecordingSink sink;
  auto started = std::chrono::steady_clock::now();
  UpstreamResult result =
      relay_upstream({upstream_.url("/trickling-head"), false, "", 1, nullptr}, sink);
  EXPECT_EQ(result.end, UpstreamEnd::unreachable);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(sink.heads, 0);
}

// A range the device sent with a line break in it never reaches the upstream
// as a header of its own.
TEST_F(UpstreamClient, ARangeWithALineBreakIsRefused) {
  RecordingSink sink;
  UpstreamResult result = relay_upstream(
      {upstream_.url("/target.mp4"), false, "bytes=0-\r\nX-Evil: 1", 5, nullptr}, sink);
  EXPECT_EQ(result.end, UpstreamEnd::unreachable);
  EXPECT_TRUE(upstream_.requests().empty());
}

// A body that OpenSSL has already read from the socket whole (the upstream
// sent it at once and keeps the connection) is relayed at once, not after
// the read time-out, and whole.
TEST(UpstreamClientTls, ABodyAlreadyInsideTheTlsSessionIsNotWaitedFor) {
  TestPki pki = make_test_pki();
  TempFile ca(pki.ca_cert_pem);
  const std::string body(70000, 'b');
  LoopbackHttpsServer server(pki, [&](const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + body;
  });
  server.keep_connections_open();
  server.answer_in_one_write();
  ScopedEnv trust("SSL_CERT_FILE", ca.path());
  RecordingSink sink;
  auto started = std::chrono::steady_clock::now();
  UpstreamResult result =
      relay_upstream({server.base_url() + "/v.mp4", false, "", 3, make_upstream_share()}, sink);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.end, UpstreamEnd::complete);
  EXPECT_EQ(sink.body.size(), body.size());
  EXPECT_LT(took, 2s);
}

// With a proxy server named for web requests, transfers go through it.
TEST(UpstreamClientProxyServer, TransfersGoThroughTheConfiguredProxyServer) {
  ScriptedUpstream proxy_server([](ScriptedUpstream&, int fd, const std::string&) {
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nproxy");
  });
  ScopedEnv http_proxy("http_proxy", proxy_server.url(""));
  ScopedEnv no_proxy("no_proxy", "");
  ScopedEnv no_proxy_upper("NO_PROXY", "");
  RecordingSink sink;
  // An address of the documentation range: reachable only through the proxy.
  UpstreamResult result =
      relay_upstream({"http://192.0.2.1/v.mp4", false, "", 5, make_upstream_share()}, sink);
  EXPECT_EQ(result.end, UpstreamEnd::complete);
  EXPECT_EQ(sink.body, "proxy");
  auto requests = proxy_server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET http://192.0.2.1/v.mp4 HTTP/1.1\r\n")) << requests[0];
}

// Through a proxy server too, the head of the answer must be whole within
// the time-out: neither a head that trickles in a byte at a time nor the
// trickling body of a redirect before it holds the transfer longer.
TEST(UpstreamClientProxyServer, TheAnswersHeadHasOneDeadline) {
  const std::string pad(20, 'p');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"trickling head", "HTTP/1.1 200 OK\r\nX-Pad: " + pad + "\r\nContent-Length: 3\r\n\r\nabc"},
      {"redirect with a trickling body",
       "HTTP/1.1 302 Found\r\nLocation: http://192.0.2.1/w.mp4\r\n"
       "Content-Length: 60\r\n\r\n" +
           std::string(60, 'b')},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    bool whole_head_first = answer.starts_with("HTTP/1.1 302");
    ScriptedUpstream proxy_server([&](ScriptedUpstream& self, int fd, const std::string&) {
      std::size_t at = whole_head_first ? answer.find("\r\n\r\n") + 4 : 0;
      if (at > 0) ::send(fd, answer.data(), at, MSG_NOSIGNAL);
      for (; at < answer.size(); ++at) {
        if (self.wait_release(200ms) || ::send(fd, &answer[at], 1, MSG_NOSIGNAL) != 1) return;
      }
    });
    ScopedEnv http_proxy("http_proxy", proxy_server.url(""));
    ScopedEnv no_proxy("no_proxy", "");
    ScopedEnv no_proxy_upper("NO_PROXY", "");
    RecordingSink sink;
    auto started = std::chrono::steady_clock::now();
    UpstreamResult result =
        relay_upstream({"http://192.0.2.1/v.mp4", false, "", 1, make_upstream_share()}, sink);
    EXPECT_EQ(result.end, UpstreamEnd::unreachable);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(sink.heads, 0);
  }
}

}  // namespace
}  // namespace lumeway
