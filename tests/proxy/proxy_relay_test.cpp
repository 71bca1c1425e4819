// The proxy relaying to a real web server (nginx on loopback).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "base/version.h"
#include "proxy/lan_proxy.h"
#include "proxy/proxy_test_support.h"
#include "proxy/upstream_window.h"

#include "support/scoped_env.h"

namespace lumeway {
namespace {

using namespace test;

// Runs each test against a fresh LanProxy in front of one nginx that the whole suite shares. A
// test registers an nginx URL with register_path, plays the device over a raw socket on the
// returned port, and then compares the reply with the video's bytes and with nginx's access log.
// That log keeps growing from test to test, so tests count lines from a remembered start or look
// at its end.
class ProxyRelay : public ::testing::Test {
 protected:
  // Starting nginx and encoding the video are slow, so they are done once. The video goes into
  // nginx's own www directory and is read back into memory, so expected bodies are cut from
  // exactly the bytes that nginx serves.
  static void SetUpTestSuite() {
    nginx_ = new NginxUpstream();
    make_mp4(nginx_->www() + "/video.mp4", 10, "640x360");
    video_ = new std::string(read_file(nginx_->www() + "/video.mp4"));
  }
  // Deleting the NginxUpstream stops the nginx process and removes its directory, including the
  // video file.
  static void TearDownTestSuite() {
    delete video_;
    delete nginx_;
  }

  void SetUp() override {
    LanProxyOptions options;
    // The proxy takes its time from now_, so a test can jump the clock by storing a new value
    // instead of sleeping.
    options.clock = [this] { return now_.load(); };
    proxy_ = std::make_unique<LanProxy>(options);
  }

  // Registers `path` of nginx; the device connection and key.
  std::pair<std::uint16_t, std::string> register_path(const std::string& path) {
    return split_proxy_url(proxy_->url_for(nginx_->url(path), "127.0.0.1"));
  }

  // Static because the suite-level setup and teardown have no fixture object. The tests only read
  // the video, and what they leave in nginx is log lines and extra certificate files.
  static NginxUpstream* nginx_;
  static std::string* video_;
  // Atomic because a test changes it while the proxy's server threads may be reading it. It is
  // declared before proxy_, so it is destroyed after the proxy whose clock refers to it.
  std::atomic<double> now_{1000.0};
  std::unique_ptr<LanProxy> proxy_;
};

NginxUpstream* ProxyRelay::nginx_ = nullptr;
std::string* ProxyRelay::video_ = nullptr;

TEST_F(ProxyRelay, FullGetIsRelayedByteExact) {
  auto [port, key] = register_path("/video.mp4");
  DeviceConnection device(port);
  device.send(request_text("GET", "/" + key + ".mp4"));
  auto reply = device.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // Compares the full list, so order and repeats count too: an extra header passed on from nginx,
  // such as ETag or Last-Modified, would fail here.
  EXPECT_EQ(
      reply->header_names(),
      (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length", "Accept-Ranges",
                                "transferMode.dlna.org", "contentFeatures.dlna.org"}));
  EXPECT_EQ(reply->header("Content-Type"), "video/mp4");
  EXPECT_EQ(reply->header("Content-Length"), std::to_string(video_->size()));
  EXPECT_EQ(reply->header("Accept-Ranges"), "bytes");
  EXPECT_TRUE(reply->body == *video_) << "body differs, " << reply->body.size() << " bytes";
  // Four pieces of 65536 bytes are 262144 bytes. A smaller video could pass without showing that
  // the pieces are joined correctly.
  EXPECT_GT(video_->size(), 4u * 65536) << "the video should need several pieces";
  // nginx logs a dash for an absent header, so this shows that a plain GET goes upstream with no
  // Range of the proxy's own.
  EXPECT_EQ(nginx_->wait_for_log(1).back(), "GET /video.mp4 -");
}

TEST_F(ProxyRelay, RangedGetKeepsTheUpstreamsRangeHeaders) {
  auto [port, key] = register_path("/video.mp4");
  const std::string range = "Range: bytes=1000-\r\n";
  // Log positions below are relative to this count: the direct request is line start, and the
  // proxy's windows follow from start + 1.
  const std::size_t start = nginx_->access_log().size();
  // The same request sent straight to nginx gives the reference headers, so the proxy is held to
  // what this server really answers.
  DeviceConnection direct(nginx_->port());
  direct.send(request_text("GET", "/video.mp4", range));
  auto expected = direct.read_reply();
  ASSERT_TRUE(expected);
  ASSERT_EQ(expected->status, 206);

  DeviceConnection device(port);
  device.send(request_text("GET", "/" + key + ".mp4", range));
  auto reply = device.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 206);
  EXPECT_EQ(reply->header("Content-Range"), expected->header("Content-Range"));
  EXPECT_EQ(reply->header("Content-Length"), expected->header("Content-Length"));
  // The device must see the whole range it asked for. The first upstream answer covers only bytes
  // 1000-263143, so passing its Content-Range on unchanged would fail here.
  EXPECT_EQ(reply->header("Content-Range"), "bytes 1000-" + std::to_string(video_->size() - 1) +
                                                "/" + std::to_string(video_->size()));
  EXPECT_EQ(reply->header("Accept-Ranges"), "bytes");
  EXPECT_TRUE(reply->body == video_->substr(1000));
  // Asked for in windows, each after the last, the first a small one.
  ASSERT_GT(video_->size(), 1000u + FIRST_WINDOW_BYTES);
  auto log = nginx_->wait_for_log(start + 3);
  // The first window is 262144 bytes long: 1000 + 262144 - 1 = 263143. The next one starts at the
  // byte after it, 263144.
  EXPECT_EQ(log[start + 1], "GET /video.mp4 bytes=1000-263143");
  EXPECT_TRUE(log[start + 2].starts_with("GET /video.mp4 bytes=263144-")) << log[start + 2];

  // The connection persists: a closed range on the same one.
  device.send(request_text("GET", "/" + key + ".mp4", "Range: bytes=10-19\r\n"));
  // This reply can only be read correctly if the body before it had exactly its announced length,
  // since both come out of the same byte stream.
  reply = device.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 206);
  EXPECT_EQ(reply->header("Content-Range"), "bytes 10-19/" + std::to_string(video_->size()));
  EXPECT_EQ(reply->body, video_->substr(10, 10));

  // A list of ranges with blanks after its commas, as RFC 9110 allows.
  device.send(request_text("HEAD", "/" + key + ".mp4", "Range: bytes=0-1, 3-4\r\n"));
  // The flag tells the reader that no body follows, whatever Content-Length says. Without it the
  // read would wait for bytes that a HEAD never brings.
  reply = device.read_reply(true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 206);
  // nginx logs a request after its answer: wait for this one's line itself.
  EXPECT_EQ(nginx_->wait_for_log(start + 5)[start + 4], "HEAD /video.mp4 bytes=0-1,3-4");
}

TEST_F(ProxyRelay, HeadIsSentUpstreamAsHead) {
  auto [port, key] = register_path("/video.mp4");
  DeviceConnection device(port);
  // Two pipelined HEADs on one connection, then a GET of a small range.
  device.send(request_text("HEAD", "/" + key + ".mp4") +
              request_text("HEAD", "/" + key + ".mp4", "Range: bytes=0-99\r\n") +
              request_text("GET", "/" + key + ".mp4", "Range: bytes=0-3\r\n"));
  // The three requests were sent in one go, so the replies must come back in request order, and
  // each read must take exactly its own reply from the stream.
  auto first = device.read_reply(true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->header("Content-Length"), std::to_string(video_->size()));
  EXPECT_EQ(first->header("Accept-Ranges"), "bytes");
  auto second = device.read_reply(true);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 206);
  // The range 0-99 includes both ends, which makes 100 bytes. For a HEAD this is the length the
  // GET would have, not that of a body sent.
  EXPECT_EQ(second->header("Content-Length"), "100");
  auto third = device.read_reply();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, video_->substr(0, 4));  // no HEAD body came before it
  auto log = nginx_->wait_for_log(3);
  ASSERT_GE(log.size(), 3u);
  // Counted from the end because earlier tests have filled the log. The last line belongs to the
  // GET; the two before it show that neither HEAD was turned into a GET upstream.
  EXPECT_EQ(log[log.size() - 3], "HEAD /video.mp4 -");
  EXPECT_EQ(log[log.size() - 2], "HEAD /video.mp4 bytes=0-99");
}

// What strict DLNA TVs check: a HEAD's head is its GET's, byte for byte
// (the date aside); the DLNA headers are on both, asked for or not; a
// time seek is neither relayed nor answered.
TEST_F(ProxyRelay, DlnaTvsGetTheSameHeadForHeadAndGet) {
  auto [port, key] = register_path("/video.mp4");
  const std::string target = "/" + key + ".mp4";
  // The last header asks for a seek to the very start. The third request below asks for 5.0
  // seconds instead, and must still get the whole file with status 200.
  const std::string dlna_asks =
      "getcontentFeatures.dlna.org: 1\r\ntransferMode.dlna.org: Streaming\r\n"
      "TimeSeekRange.dlna.org: npt=0-\r\n";
  DeviceConnection device(port);
  device.send(request_text("HEAD", target, dlna_asks) + request_text("GET", target, dlna_asks) +
              request_text("GET", target, "TimeSeekRange.dlna.org: npt=5.0-\r\n"));
  auto head = device.read_reply(true);
  auto get = device.read_reply();
  auto timed = device.read_reply();
  ASSERT_TRUE(head && get && timed);
  for (const Reply* reply : {&*head, &*get, &*timed}) {
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("transferMode.dlna.org"), "Streaming");
    EXPECT_EQ(reply->header("contentFeatures.dlna.org"),
              "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000");
    EXPECT_EQ(reply->header("Content-Length"), std::to_string(video_->size()));
    // An answering TimeSeekRange header would tell the TV that its seek by time was carried out.
    EXPECT_FALSE(reply->header("TimeSeekRange.dlna.org"));
  }
  // Takes the headers by value, so the replies stay as they were. Date has to go because the two
  // answers may fall in different seconds.
  auto without_date = [](std::vector<std::pair<std::string, std::string>> headers) {
    std::erase_if(headers, [](const auto& h) { return h.first == "Date"; });
    return headers;
  };
  EXPECT_EQ(without_date(head->headers), without_date(get->headers));
  EXPECT_EQ(head->body, "");
  // The seek to 5.0 seconds changed nothing in the body: it is the full video from byte 0.
  EXPECT_TRUE(timed->body == *video_);
  auto log = nginx_->wait_for_log(3);
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 3], "HEAD /video.mp4 -");
  EXPECT_EQ(log[log.size() - 1], "GET /video.mp4 -");
}

// What a transfer told of the length is known when the same video is
// registered again, so that its next cast can name the size.
TEST_F(ProxyRelay, TheLengthATransferToldIsKnownForTheSameVideo) {
  const std::string upstream = nginx_->url("/video.mp4");
  auto [port, key] = split_proxy_url(proxy_->url_for(upstream, "127.0.0.1"));
  // Registering a URL alone tells no length; it takes an answer from the upstream.
  EXPECT_EQ(proxy_->known_length(upstream), std::nullopt);
  DeviceConnection device(port);
  // Only ten bytes are fetched, so Content-Length is 10. The full size stands in the total of
  // Content-Range, as in "bytes 10-19/N", and N is what must be remembered.
  device.send(request_text("GET", "/" + key + ".mp4", "Range: bytes=10-19\r\n"));
  ASSERT_TRUE(device.read_reply());
  proxy_->url_for(upstream, "127.0.0.1");
  EXPECT_EQ(proxy_->known_length(upstream), static_cast<long long>(video_->size()));
  // This URL redirects to the same video, but it was never fetched here. The length is known by
  // the URL that was registered, not by the file behind it.
  EXPECT_EQ(proxy_->known_length(nginx_->url("/redirect.mp4")), std::nullopt);
}

TEST_F(ProxyRelay, RedirectsAreFollowedWithTheSameMethodAndRange) {
  auto [port, key] = register_path("/redirect.mp4");
  DeviceConnection device(port);
  device.send(request_text("HEAD", "/" + key + ".mp4", "Range: bytes=5-\r\n"));
  auto reply = device.read_reply(true);
  ASSERT_TRUE(reply);
  // The device sees the final 206 and nothing of the 302 that came before it.
  EXPECT_EQ(reply->status, 206);
  auto log = nginx_->wait_for_log(2);
  ASSERT_GE(log.size(), 2u);
  // One device request makes two log lines. The second keeps both HEAD and the Range; losing the
  // Range at the redirect would turn the 206 into a 200.
  EXPECT_EQ(log[log.size() - 2], "HEAD /redirect.mp4 bytes=5-");
  EXPECT_EQ(log.back(), "HEAD /video.mp4 bytes=5-");
}

TEST_F(ProxyRelay, UpstreamErrorsBecomeOurOwnErrorPages) {
  struct Case {
    std::string path;
    std::string range;
    int status;
  };
  // Covers a range that starts past the end of the file, a missing file, and a redirect that never
  // arrives anywhere.
  const Case cases[] = {
      {"/video.mp4", "Range: bytes=999999999-\r\n", 416},
      {"/missing.mp4", "", 404},
      {"/loop.mp4", "", 302},  // a redirect loop: the last 3xx stands
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(c.path + " " + method);
      auto [port, key] = register_path(c.path);
      DeviceConnection device(port);
      device.send(request_text(method, "/" + key + ".mp4", c.range));
      bool head = std::string(method) == "HEAD";
      auto reply = device.read_reply(head);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, c.status);
      // The list holds no Accept-Ranges and no DLNA header, so an error page cannot be taken for a
      // playable video.
      EXPECT_EQ(reply->header_names(),
                (std::vector<std::string>{"Server", "Date", "Connection", "Content-Type",
                                          "Content-Length"}));
      EXPECT_EQ(reply->header("Server"), std::string("lumeway/") + APP_VERSION);
      EXPECT_EQ(reply->header("Content-Type"), "text/html;charset=utf-8");
      EXPECT_EQ(reply->header("Connection"), "close");
      // A HEAD gets the same headers but no page, so the body is looked at only for GET. The word
      // nginx must be absent because the page has to be the proxy's own, not the upstream's passed
      // on.
      if (!head) {
        EXPECT_NE(reply->body.find("<h1>" + std::to_string(c.status)), std::string::npos);
        EXPECT_EQ(reply->body.find("nginx"), std::string::npos);
      }
      std::string rest;
      // The reply announced Connection: close, so the proxy must really close. An empty rest also
      // shows that a HEAD was not followed by a page after all.
      EXPECT_TRUE(device.read_to_close(rest, 10s));
      EXPECT_EQ(rest, "");
    }
  }
}

TEST_F(ProxyRelay, UnreachableUpstreamGives502) {
  // A port nobody listens on: bind one, note it, close it.
  std::string url;
  {
    // The script does nothing because no connection is expected. Leaving the block destroys the
    // server, so its port refuses connections when the proxy tries it.
    ScriptedUpstream gone([](ScriptedUpstream&, int, const std::string&) {});
    url = gone.url();
  }
  auto [port, key] = split_proxy_url(proxy_->url_for(url, "127.0.0.1"));
  DeviceConnection device(port);
  device.send(request_text("GET", "/" + key + ".mp4"));
  auto reply = device.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 502);
  EXPECT_EQ(reply->header("Content-Type"), "text/html;charset=utf-8");
}

TEST_F(ProxyRelay, ThirtyThreeRegistrationsPushOutTheFirst) {
  std::vector<std::string> keys;
  std::uint16_t port = 0;
  // The same URL is registered each time, and each registration gets a key of its own. The proxy
  // holds 32 of them, so the 33rd drops the oldest, keys[0].
  for (int i = 0; i < 33; ++i) {
    auto [p, key] = register_path("/video.mp4");
    // Port 0 means that no registration has been made yet, so the comparison starts with the
    // second round.
    if (port) {
      EXPECT_EQ(p, port) << "one server per local address";
    }
    port = p;
    keys.push_back(key);
  }
  EXPECT_EQ(proxy_->server_count(), 1u);
  DeviceConnection device(port);
  device.send(request_text("HEAD", "/" + keys[0] + ".mp4"));
  auto reply = device.read_reply(true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);

  // A second connection is needed because the proxy closes one after answering an unknown key with
  // 404. The 32 requests with valid keys can then share this one.
  DeviceConnection others(port);
  for (std::size_t i = 1; i < keys.size(); ++i) {
    others.send(request_text("HEAD", "/" + keys[i] + ".mp4"));
    reply = others.read_reply(true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << i;
  }
}

TEST_F(ProxyRelay, TargetForms) {
  auto [port, key] = register_path("/video.mp4");
  // The key alone decides: the extension may be missing or different, and extra slashes around the
  // name are ignored. A query string, an absolute URL as target, or a key short of one character
  // finds nothing.
  const std::pair<std::string, int> cases[] = {
      {"/" + key + ".mp4", 200},
      {"/" + key, 200},
      {"//" + key + ".mp4/", 200},
      {"/" + key + ".webm", 200},
      {"/" + key + "?x=1", 404},
      {"http://127.0.0.1:" + std::to_string(port) + "/" + key + ".mp4", 404},
      {"/" + key.substr(1) + ".mp4", 404},
  };
  for (const auto& [target, status] : cases) {
    // Each case has its own connection, since one that was answered 404 is closed and could not
    // carry the next case.
    DeviceConnection device(port);
    device.send(request_text("HEAD", target));
    auto reply = device.read_reply(true);
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, status) << target;
  }
}

TEST_F(ProxyRelay, OtherMethodsGet501AndLeaveTheCountersAlone) {
  auto [port, key] = register_path("/video.mp4");
  double last = proxy_->last();
  std::size_t upstream_requests = nginx_->access_log().size();
  // Moves the clock away from the registration time, so a request that wrongly renewed the
  // activity time would show as 5000.
  now_ = 5000.0;
  // The lowercase "get" belongs here because HTTP method names are case-sensitive. POST carries a
  // three-byte body, which must not be taken for a further request.
  for (const char* method : {"POST", "PUT", "OPTIONS", "get"}) {
    DeviceConnection device(port);
    device.send(request_text(method, "/" + key + ".mp4",
                             std::string(method) == "POST" ? "Content-Length: 3\r\n" : "") +
                (std::string(method) == "POST" ? "abc" : ""));
    auto reply = device.read_reply();
    ASSERT_TRUE(reply) << method;
    EXPECT_EQ(reply->status, 501) << method;
    std::string rest;
    EXPECT_TRUE(device.read_to_close(rest, 10s)) << method;
  }
  EXPECT_EQ(proxy_->active(), 0);
  EXPECT_EQ(proxy_->last(), last);
  // An unchanged log shows that the refused methods were answered by the proxy itself, without
  // asking nginx.
  EXPECT_EQ(nginx_->access_log().size(), upstream_requests);

  // A malformed request gets 400 and leaves them alone too.
  DeviceConnection device(port);
  // The request line lacks its HTTP version, which makes it malformed even though the key is
  // valid.
  device.send("GET /" + key + ".mp4\r\n\r\n");
  auto reply = device.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(proxy_->last(), last);
}

// Only requests for a registered key renew the activity time: a stranger's
// requests for anything else must not keep the proxy alive.
TEST_F(ProxyRelay, OnlyKnownKeysRenewTheActivityTime) {
  auto [port, key] = register_path("/video.mp4");
  // Taken after the registration, so that only the effect of the requests is measured.
  const double before = proxy_->last();
  now_ = 7000.0;
  {
    DeviceConnection device(port);
    device.send(request_text("GET", "/nosuchkey.mp4"));
    auto reply = device.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    std::string rest;
    EXPECT_TRUE(device.read_to_close(rest, 10s));
  }
  // The device can have its whole reply before the proxy has finished counting the request as
  // done, so the counter is polled instead of read once.
  EXPECT_TRUE(eventually([&] { return proxy_->active() == 0; }));
  EXPECT_EQ(proxy_->last(), before);

  now_ = 8000.0;
  DeviceConnection device(port);
  device.send(request_text("HEAD", "/" + key + ".mp4"));
  auto reply = device.read_reply(true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // Shows that the clock is really read for a known key: the time goes to 8000, while 7000, the
  // time of the stranger's request, was never stored.
  EXPECT_TRUE(eventually([&] { return proxy_->last() == 8000.0 && proxy_->active() == 0; }));
}

using test::ScopedEnv;

TEST_F(ProxyRelay, HttpsUpstreamIsVerifiedWithTheHostsTrust) {
  auto [port, key] = split_proxy_url(proxy_->url_for(nginx_->tls_url("/video.mp4"), "127.0.0.1"));
  {
    // Without trust in the test certificate: the TLS failure is a 502.
    ScopedEnv trust("SSL_CERT_FILE", nginx_->www() + "/video.mp4");
    DeviceConnection device(port);
    device.send(request_text("GET", "/" + key + ".mp4"));
    auto reply = device.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 502);
  }
  // The proxy object is the same one that just failed, so the trust setting must be looked up
  // again for later requests and not fixed when the proxy is made.
  ScopedEnv trust("SSL_CERT_FILE", nginx_->certificate());
  DeviceConnection device(port);
  device.send(request_text("GET", "/" + key + ".mp4", "Range: bytes=70000-\r\n"));
  auto reply = device.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 206);
  EXPECT_TRUE(reply->body == video_->substr(70000));
  EXPECT_TRUE(proxy_->url_for(nginx_->tls_url("/v"), "127.0.0.1").starts_with("http://"))
      << "the proxy address is plain HTTP whatever the upstream";
}

// New connections made for different device connections resume the TLS
// session of an earlier one; a session or a kept connection made under one
// trust is never used under another.
TEST_F(ProxyRelay, HttpsSessionsAreSharedButNeverStandInForTrust) {
  // Each answer closes its connection, so that every request makes a new one.
  auto [port, key] =
      split_proxy_url(proxy_->url_for(nginx_->tls_url("/fresh/video.mp4"), "127.0.0.1"));
  // Asks for 100000 bytes from the given place, for example 250000-349999. That is less than the
  // 262144 bytes of a first window, so each call makes one upstream request and, under /fresh/,
  // one upstream connection.
  auto ranged = [&, key = key](DeviceConnection& device, std::size_t from) {
    device.send(request_text(
        "GET", "/" + key + ".mp4",
        "Range: bytes=" + std::to_string(from) + "-" + std::to_string(from + 99999) + "\r\n"));
    return device.read_reply();
  };
  ScopedEnv trust("SSL_CERT_FILE", nginx_->certificate());
  std::size_t before = nginx_->tls_sessions().size();
  // Each connection stays open and its thread waits on it, so the next
  // connection is served by another thread.
  std::vector<std::unique_ptr<DeviceConnection>> devices;
  for (std::size_t from : {0u, 250000u, 120000u}) {
    SCOPED_TRACE(from);
    devices.push_back(std::make_unique<DeviceConnection>(port));
    auto reply = ranged(*devices.back(), from);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 206);
    // The largest start is 250000, so the video must be at least 350000 bytes long for all three
    // slices to be full.
    EXPECT_TRUE(reply->body == video_->substr(from, 100000));
  }
  std::vector<std::string> sessions;
  // nginx writes its log line after the answer, so the third line may come a little later than the
  // third reply.
  ASSERT_TRUE(eventually([&] {
    sessions = nginx_->tls_sessions();
    return sessions.size() >= before + 3;
  }));
  // The comparison skips the first of the three connections, which may have had no session to
  // resume. The two after it must both be marked "r", nginx's sign for a resumed session.
  EXPECT_EQ(std::vector<std::string>(sessions.begin() + before + 1, sessions.end()),
            (std::vector<std::string>{"r", "r"}));

  // Another CA, one that did not sign the upstream's certificate.
  std::string other_ca = nginx_->www() + "/other-ca.pem";
  ASSERT_EQ(make_unrelated_ca(other_ca), 0);
  {
    ScopedEnv other("SSL_CERT_FILE", other_ca);
    DeviceConnection device(port);
    auto reply = ranged(device, 1000);
    ASSERT_TRUE(reply);
    // Resuming the session cached under the first trust would have skipped the certificate check
    // and given a 206.
    EXPECT_EQ(reply->status, 502);
  }
  // Leaving the block has put the first trust file back, so the same request works again.
  DeviceConnection device(port);
  auto reply = ranged(device, 1000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 206) << "trusted again";
}

// Seeks on new device connections take the upstream connection the last
// answer left, TLS and all; a change of trust never takes one made before.
TEST_F(ProxyRelay, HttpsConnectionsAreKeptForTheNextRequestOfTheirTrust) {
  auto [port, key] = split_proxy_url(proxy_->url_for(nginx_->tls_url("/video.mp4"), "127.0.0.1"));
  ScopedEnv trust("SSL_CERT_FILE", nginx_->certificate());
  // Opens a device connection for one request and closes it on return, so that any reuse seen
  // later is on the upstream side. It gives false for a missing reply, a wrong status or a wrong
  // body alike.
  auto seek = [&, key = key](std::size_t from) {
    DeviceConnection device(port);
    device.send(request_text(
        "GET", "/" + key + ".mp4",
        "Range: bytes=" + std::to_string(from) + "-" + std::to_string(from + 49999) + "\r\n"));
    auto reply = device.read_reply();
    return reply && reply->status == 206 && reply->body == video_->substr(from, 50000);
  };
  std::size_t before = nginx_->tls_connections().size();
  for (std::size_t from : {300000u, 0u, 150000u}) EXPECT_TRUE(seek(from)) << from;
  {
    std::string other_ca = nginx_->www() + "/kept-other-ca.pem";
    ASSERT_EQ(make_unrelated_ca(other_ca), 0);
    ScopedEnv other("SSL_CERT_FILE", other_ca);
    // The same seek succeeds right after the block, so only the change of trust can make it fail
    // here.
    EXPECT_FALSE(seek(1000)) << "a connection verified under another trust";
  }
  EXPECT_TRUE(seek(1000));
  std::vector<std::string> connections;
  ASSERT_TRUE(eventually([&] {
    connections = nginx_->tls_connections();
    // Four lines are expected from five seeks: the one under the other trust failed before a
    // request was sent, so nginx logged nothing for it.
    return connections.size() >= before + 4;
  }));
  // Drops the lines of earlier tests, leaving one nginx connection number for each successful
  // seek.
  connections.erase(connections.begin(), connections.begin() + before);
  // All four numbers must be equal. The last seek came after the failed one, so this also shows
  // that the kept connection survived the change of trust and was taken up again.
  EXPECT_EQ(connections, std::vector<std::string>(4, connections[0]));
}

TEST_F(ProxyRelay, FfprobeReadsTheVideoThroughTheProxy) {
  std::string url = proxy_->url_for(nginx_->url("/video.mp4"), "127.0.0.1");
  std::size_t before = nginx_->access_log().size();
  int status = -1;
  // The quotes keep the shell from reading anything into the URL. The expected codec, width and
  // duration are those that make_mp4 was given in the suite setup.
  std::string out = run_output(
      "ffprobe -v error -show_entries stream=codec_name,width,height:format=duration "
      "-of default=noprint_wrappers=1 '" +
          url + "'",
      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("codec_name=mpeg4"), std::string::npos) << out;
  EXPECT_NE(out.find("width=640"), std::string::npos) << out;
  EXPECT_NE(out.find("duration=10.0"), std::string::npos) << out;
  // The index lies at the end of this file: reading it took a range request.
  auto log = nginx_->wait_for_log(before + 2);
  bool ranged = false;
  // Starts at the old end of the log, since earlier tests have left range requests of their own
  // there.
  for (std::size_t i = before; i < log.size(); ++i) {
    ranged = ranged || log[i].find("bytes=") != std::string::npos;
  }
  EXPECT_TRUE(ranged);
}

}  // namespace
}  // namespace lumeway
