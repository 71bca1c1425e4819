// The host programs reach libcurl and OpenSSL through functions that load
// those libraries on first use. This program is linked the same way, so the
// HTTP client and the random bytes below go through those functions.
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "net/curl_share.h"
#include "net/http_client.h"
#include "proxy/proxy_upstream.h"
#include "support/loopback_https_server.h"
#include "support/scoped_env.h"

namespace lumeway {
namespace {

using test::LoopbackHttpsServer;

// The object that defines `function`: the test program itself when the
// forwarding functions are linked in, libcurl or libcrypto otherwise.
std::string defining_object(void* function) {
  Dl_info info{};
  if (!dladdr(function, &info) || !info.dli_fname) return "";
  return info.dli_fname;
}

TEST(LazyLibs, ForwardingFunctionsAreTheOnesLinked) {
  EXPECT_EQ(defining_object(reinterpret_cast<void*>(&curl_easy_setopt)),
            defining_object(reinterpret_cast<void*>(&defining_object)));
}

class LazyHttps : public ::testing::Test {
 protected:
  LazyHttps()
      : pki_(test::make_test_pki()),
        ca_file_(pki_.ca_cert_pem),
        trust_("SSL_CERT_FILE", ca_file_.path()) {}

  test::TestPki pki_;
  test::TempFile ca_file_;
  test::ScopedEnv trust_;
};

// Every kind of option value passes through: numbers (time-outs, redirects),
// text and lists (URL, headers, body), callbacks (the body writer) and 64-bit
// sizes; and the answer's status and headers come back.
TEST_F(LazyHttps, RequestWithHeadersBodyAndRedirect) {
  LoopbackHttpsServer server(pki_, [](const std::string& head) {
    if (head.starts_with("POST /first ")) {
      return LoopbackHttpsServer::response(302, "", {"Location: /second"});
    }
    return LoopbackHttpsServer::response(200, std::string(100000, 'v'), {"X-Answer: yes"});
  });
  HttpRequest request;
  request.method = "POST";
  request.url = server.base_url() + "/first";
  request.headers = {"X-Asked: please"};
  request.body = "hello";
  request.user_agent = "lumeway-test";
  request.follow_redirects = true;
  request.max_body = 1000;
  request.total_timeout = 30;

  HttpResponse response = http_request(request);

  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.truncated);
  EXPECT_EQ(response.body, std::string(1000, 'v'));
  bool answer_header = false;
  for (const auto& [name, value] : response.headers) {
    if (name == "X-Answer" || name == "x-answer") answer_header = value == "yes";
  }
  EXPECT_TRUE(answer_header);
  auto requests = server.requests();
  ASSERT_GE(requests.size(), 1u);
  EXPECT_NE(requests[0].find("\r\nX-Asked: please\r\n"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("\r\nUser-Agent: lumeway-test\r\n"), std::string::npos) << requests[0];
}

TEST_F(LazyHttps, UntrustedServerIsATlsFailure) {
  test::TestPki other = test::make_test_pki();
  LoopbackHttpsServer server(
      other, [](const std::string&) { return LoopbackHttpsServer::response(200, "no"); });
  HttpRequest request;
  request.url = server.base_url() + "/";
  request.total_timeout = 30;
  try {
    http_request(request);
    FAIL() << "expected a TLS failure";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::tls) << e.what();
  }
}

// What the LAN proxy relays, with a share between its transfers.
struct RecordingSink : UpstreamSink {
  bool on_head(const UpstreamHead& head) override {
    status = head.status;
    return true;
  }
  bool on_piece(std::string_view piece) override {
    largest = std::max(largest, piece.size());
    body.append(piece);
    return true;
  }
  bool gone() override { return false; }
  int status = 0;
  std::size_t largest = 0;
  std::string body;
};

// The share's options (data kinds, lock functions, their pointer) and the
// socket callbacks reach libcurl intact; trust is checked on every transfer.
TEST_F(LazyHttps, ProxyTransfersWithASharedSessionCache) {
  const std::string video(300000, 'm');
  LoopbackHttpsServer server(
      pki_, [&](const std::string&) { return LoopbackHttpsServer::response(200, video); });
  auto share = make_upstream_share();
  for (int i = 0; i < 2; ++i) {
    RecordingSink sink;
    UpstreamResult result =
        relay_upstream({server.base_url() + "/v.mp4", false, "", 30, share}, sink);
    EXPECT_EQ(result.end, UpstreamEnd::complete);
    EXPECT_EQ(sink.status, 200);
    EXPECT_TRUE(sink.body == video) << sink.body.size();
    EXPECT_LE(sink.largest, PROXY_PIECE_BYTES);
  }
  test::TempFile other_ca(test::make_test_pki().ca_cert_pem);
  test::ScopedEnv untrusted("SSL_CERT_FILE", other_ca.path());
  RecordingSink sink;
  UpstreamResult result =
      relay_upstream({server.base_url() + "/v.mp4", false, "", 30, share}, sink);
  EXPECT_EQ(result.end, UpstreamEnd::unreachable);
  EXPECT_TRUE(sink.body.empty());
}

// The CA file is parsed once for every transfer of a share, on any thread;
// trust is still checked on every connection against it.
TEST_F(LazyHttps, ProxyTransfersVerifyAgainstTheCaFileReadOnce) {
  const std::string video(200000, 'w');
  auto answer = [&](const std::string&) { return LoopbackHttpsServer::response(200, video); };
  LoopbackHttpsServer trusted(pki_, answer);
  LoopbackHttpsServer stranger(test::make_test_pki(), answer);
  auto share = make_upstream_share();
  // A new thread each time: a handle of its own, as a new connection thread has.
  auto relay_on_new_thread = [&](const LoopbackHttpsServer& server) {
    std::pair<UpstreamResult, std::string> out;
    std::thread([&] {
      RecordingSink sink;
      out.first = relay_upstream({server.base_url() + "/v.mp4", false, "", 30, share}, sink);
      out.second = sink.body;
    }).join();
    return out;
  };
  auto [first, first_body] = relay_on_new_thread(trusted);
  EXPECT_EQ(first.end, UpstreamEnd::complete);
  EXPECT_TRUE(first_body == video);

  auto [strange, strange_body] = relay_on_new_thread(stranger);
  EXPECT_EQ(strange.end, UpstreamEnd::unreachable) << "a CA outside the file, after it was read";
  EXPECT_TRUE(strange_body.empty());

  std::ofstream(ca_file_.path(), std::ios::trunc) << "not a certificate\n";
  auto [again, again_body] = relay_on_new_thread(trusted);
  EXPECT_EQ(again.end, UpstreamEnd::complete) << "the file was read again";
  EXPECT_TRUE(again_body == video);
}

// Random bytes through the forwarding function (installation ids now come
// from the system's source, without OpenSSL).
TEST(LazyLibs, RandomBytes) {
  std::array<unsigned char, 16> a{}, b{};
  ASSERT_EQ(RAND_bytes(a.data(), static_cast<int>(a.size())), 1);
  ASSERT_EQ(RAND_bytes(b.data(), static_cast<int>(b.size())), 1);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace lumeway
