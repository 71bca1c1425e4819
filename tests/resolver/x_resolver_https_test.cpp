// The syndication request against a local HTTPS server whose throwaway CA
// is trusted only through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/coded_error.h"
#include "net/http_client.h"
#include "resolver/x_resolver.h"
#include "support/error_code.h"
#include "support/loopback_https_server.h"
#include "support/scoped_env.h"
#include "util/json.h"

namespace lumeway {
namespace {

using test::LoopbackHttpsServer;

// The id keeps its leading zeros in the request (id=0012), while the token is that of the number
// 12. The s=20 query must not reach the server.
constexpr const char* POST_URL = "https://x.com/someone/status/0012?s=20";
// No width field is given here, so the width of 480 expected further down can only come from the
// 480x852 part of the video URL.
constexpr const char* POST_JSON = R"({"text": "hi", "mediaDetails": [{"video_info": {"variants": [
    {"content_type": "video/mp4", "bitrate": 632000,
     "url": "https://video.twimg.com/v/avc1/480x852/a.mp4"}]}}]})";

// Gives each test a fresh key set whose CA certificate is written to a file that SSL_CERT_FILE
// names. The members must stay in this declaration order: the file needs the certificate and the
// variable needs the file's path.
class XResolverHttps : public ::testing::Test {
 protected:
  XResolverHttps()
      : pki_(test::make_test_pki()),
        ca_file_(pki_.ca_cert_pem),
        trust_("SSL_CERT_FILE", ca_file_.path()) {}

  SyndicationOptions options_for(const LoopbackHttpsServer& server) {
    SyndicationOptions options;
    options.base = server.base_url();
    options.total_timeout = 30;
    return options;
  }

  test::TestPki pki_;
  test::TempFile ca_file_;
  test::ScopedEnv trust_;
};

TEST_F(XResolverHttps, NotFoundIsSourceError) {
  LoopbackHttpsServer server(pki_, [](const std::string&) {
    return LoopbackHttpsServer::response(404, "{}", {"Content-Type: application/json"});
  });
  try {
    resolve_x_video_with(POST_URL, options_for(server));
    FAIL() << "expected source_error";
  } catch (const CodedError& e) {
    EXPECT_STREQ(e.what(), "X returned HTTP 404 for this post");
    EXPECT_EQ(test::code_text(e), "source_error");
  }
  auto requests = server.requests();
  // ASSERT, because the lines below index requests[0]. One request also shows that a 404 is not
  // tried again.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET /tweet-result?id=0012&lang=en&token=3tu HTTP/1.1\r\n"))
      << requests[0];
  EXPECT_NE(requests[0].find("\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) lumeway/1.0\r\n"),
            std::string::npos)
      << requests[0];
}

TEST_F(XResolverHttps, OtherErrorStatusesAreSourceErrors) {
  // 301 stands among the errors because a redirect without a Location header leaves nothing to
  // follow, so its status is reported like 500 or 403.
  for (int status : {500, 403, 301}) {
    LoopbackHttpsServer server(pki_, [status](const std::string&) {
      return LoopbackHttpsServer::response(status, "nope");  // 301 without Location
    });
    try {
      resolve_x_video_with(POST_URL, options_for(server));
      FAIL() << status;
    } catch (const CodedError& e) {
      EXPECT_EQ(std::string(e.what()),
                "X returned HTTP " + std::to_string(status) + " for this post");
      EXPECT_EQ(test::code_text(e), "source_error");
    }
  }
}

TEST_F(XResolverHttps, FollowsRedirectAndReadsThePost) {
  LoopbackHttpsServer server(pki_, [](const std::string& head) {
    // Only the first path redirects. The client must resolve the relative Location /moved against
    // the base and ask again, which makes the two requests counted at the end.
    if (head.starts_with("GET /tweet-result?")) {
      return LoopbackHttpsServer::response(302, "", {"Location: /moved"});
    }
    return LoopbackHttpsServer::response(200, POST_JSON, {"Content-Type: application/json"});
  });
  ResolvedVideo video = resolve_x_video_with(POST_URL, options_for(server));
  ASSERT_EQ(video.variants.size(), 1u);
  EXPECT_EQ(video.variants[0].url, "https://video.twimg.com/v/avc1/480x852/a.mp4");
  EXPECT_EQ(video.variants[0].bitrate, 632000);
  EXPECT_EQ(video.variants[0].w, 480);
  EXPECT_EQ(video.title, "hi");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(XResolverHttps, BodyThatIsNotJsonFailsWithoutCode) {
  LoopbackHttpsServer server(pki_, [](const std::string&) {
    return LoopbackHttpsServer::response(200, "<html>rate limited</html>");
  });
  EXPECT_THROW(resolve_x_video_with(POST_URL, options_for(server)), JsonParseError);
}

TEST_F(XResolverHttps, OversizedBodyFailsWithoutCode) {
  LoopbackHttpsServer server(pki_, [](const std::string&) {
    // Leading spaces are valid JSON whitespace, so the body would parse if read whole; 200000
    // bytes against a limit of 65536 leaves size as the only cause of failure.
    return LoopbackHttpsServer::response(200, std::string(200000, ' ') + POST_JSON);
  });
  SyndicationOptions options = options_for(server);
  options.max_body = 65536;
  try {
    resolve_x_video_with(POST_URL, options);
    FAIL();
  } catch (const CodedError&) {
    // CodedError is caught before runtime_error so that an error with a code cannot pass for the
    // plain one expected below.
    FAIL() << "must not carry a code";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("larger than 65536"), std::string::npos) << e.what();
  }
}

TEST_F(XResolverHttps, UntrustedServerFailsWithoutCode) {
  // A second, unrelated CA takes the place of the fixture's in SSL_CERT_FILE, while the server
  // still runs on pki_, so the handshake must fail.
  test::TestPki other = test::make_test_pki();
  test::TempFile other_ca(other.ca_cert_pem);
  test::ScopedEnv distrust("SSL_CERT_FILE", other_ca.path());
  LoopbackHttpsServer server(
      pki_, [](const std::string&) { return LoopbackHttpsServer::response(200, POST_JSON); });
  try {
    resolve_x_video_with(POST_URL, options_for(server));
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::tls) << e.what();
  }
  // The handshake breaks off before an HTTP head is sent, so no request is recorded.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(XResolverHttps, RefusedConnectionFailsWithoutCode) {
  int port = 0;
  {
    // The server picks a port and is destroyed at the end of this block, so the number then has no
    // listener and a connection to it is refused.
    LoopbackHttpsServer server(pki_, [](const std::string&) { return std::string(); });
    port = server.port();
  }
  SyndicationOptions options;
  options.base = "https://127.0.0.1:" + std::to_string(port);
  EXPECT_THROW(resolve_x_video_with(POST_URL, options), HttpError);
}

}  // namespace
}  // namespace lumeway
