// WinHTTP against loopback servers that scripts/windows-tests.sh starts
// (tests/tools/http_test_servers.py) and names in the environment.
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace lumeway {
namespace {

using namespace std::chrono_literals;

// The servers' ports and the CA files. Missing values fail every test here:
// a run without the servers must not pass for one that tested WinHTTP.
struct Lab {
  std::string http_port, https_port, closed_port, ca, other_ca;
};

std::optional<Lab> lab_from_environment() {
  auto get = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value ? value : "";
  };
  Lab lab{get("LUMEWAY_TEST_HTTP_PORT"), get("LUMEWAY_TEST_HTTPS_PORT"),
          get("LUMEWAY_TEST_CLOSED_PORT"), get("LUMEWAY_TEST_CA"), get("LUMEWAY_TEST_OTHER_CA")};
  for (const std::string* value :
       {&lab.http_port, &lab.https_port, &lab.closed_port, &lab.ca, &lab.other_ca}) {
    if (value->empty()) return std::nullopt;
  }
  return lab;
}

// SSL_CERT_FILE as the client reads it (the C runtime's getenv), for one test.
class CertFile {
 public:
  explicit CertFile(const std::string& file) { _putenv_s("SSL_CERT_FILE", file.c_str()); }
  ~CertFile() { _putenv_s("SSL_CERT_FILE", ""); }  // empty removes it
  CertFile(const CertFile&) = delete;
  CertFile& operator=(const CertFile&) = delete;
};

class WinHttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = lab_from_environment();
    ASSERT_TRUE(found) << "LUMEWAY_TEST_* not set: run these tests with scripts/windows-tests.sh";
    lab = *found;
    _putenv_s("SSL_CERT_FILE", "");
  }

  std::string http(const std::string& path) const {
    return "http://127.0.0.1:" + lab.http_port + path;
  }
  std::string https(const std::string& path) const {
    return "https://127.0.0.1:" + lab.https_port + path;
  }
  static HttpRequest get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    request.connect_timeout = request.read_timeout = 5;
    request.total_timeout = 20;
    return request;
  }

  // Finished HTTPS connections and the request bytes they carried.
  std::pair<int, long> tls_stats() const {
    HttpResponse response = http_request(get(http("/tls-stats")));
    const std::size_t space = response.body.find(' ');
    return {std::stoi(response.body.substr(0, space)), std::stol(response.body.substr(space + 1))};
  }

  // The stats once the server has seen `ended` more connections end.
  std::pair<int, long> tls_stats_after(std::pair<int, long> before, int ended) const {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    std::pair<int, long> now = tls_stats();
    while (now.first < before.first + ended && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(50ms);
      now = tls_stats();
    }
    return now;
  }

  // The request fails with an error of `kind`.
  static void expect_failure(const HttpRequest& request, HttpError::Kind kind) {
    try {
      http_request(request);
      ADD_FAILURE() << request.url << " did not fail";
    } catch (const HttpError& error) {
      EXPECT_EQ(static_cast<int>(error.kind()), static_cast<int>(kind))
          << request.url << ": " << error.what();
    }
  }

  Lab lab;
};

constexpr char RAW_BYTES[] = "caf\xc3\xa9 \x00 \xff\xfe end\x00";
const std::string BYTES(RAW_BYTES, sizeof RAW_BYTES - 1);

std::string header(const HttpResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "(none)";
}

TEST_F(WinHttpClient, GetKeepsStatusHeadersAndEveryByte) {
  HttpResponse response = http_request(get(http("/bytes")));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(header(response, "X-Lumeway-Test"), "present");
  EXPECT_EQ(response.body, BYTES);
  EXPECT_FALSE(response.truncated);
  EXPECT_EQ(response.effective_url, http("/bytes"));

  HttpResponse missing = http_request(get(http("/nothing")));
  EXPECT_EQ(missing.status, 404);  // an answer, not an error
  EXPECT_EQ(missing.body, "none");
}

TEST_F(WinHttpClient, PostSendsItsBody) {
  HttpRequest request = get(http("/echo"));
  request.method = "POST";
  request.headers = {"Content-Type: application/octet-stream"};
  request.body = BYTES + std::string(70000, 'x');
  HttpResponse response = http_request(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, request.body);
}

TEST_F(WinHttpClient, BodyIsCutAtMaxBody) {
  HttpRequest request = get(http("/big"));
  request.max_body = 1000;
  HttpResponse response = http_request(request);
  EXPECT_TRUE(response.truncated);
  ASSERT_EQ(response.body.size(), 1000u);
  EXPECT_EQ(static_cast<unsigned char>(response.body[999]), 999 % 256);

  request.max_body = 102400;  // exactly the body's size: nothing cut
  response = http_request(request);
  EXPECT_FALSE(response.truncated);
  EXPECT_EQ(response.body.size(), 102400u);
}

TEST_F(WinHttpClient, RedirectsFollowedOnlyWhenAsked) {
  struct Case {
    const char* path;
    const char* location;  // as the server writes it
    const char* lands_at;
  };
  const std::string url = http("/bytes");
  const Case cases[] = {
      {"/redirect-url", url.c_str(), "/bytes"},
      {"/redirect-path", "/bytes", "/bytes"},
      {"/redirect-relative", "bytes?from=relative", "/bytes?from=relative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest request = get(http(c.path));
    request.follow_redirects = true;
    HttpResponse followed = http_request(request);
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, BYTES);
    EXPECT_EQ(followed.effective_url, http(c.lands_at));

    request.follow_redirects = false;
    HttpResponse kept = http_request(request);
    EXPECT_EQ(kept.status, 302);
    EXPECT_EQ(header(kept, "Location"), c.location);
    EXPECT_EQ(kept.effective_url, http(c.path));
  }
}

TEST_F(WinHttpClient, RefusedConnectionIsAConnectError) {
  expect_failure(get("http://127.0.0.1:" + lab.closed_port + "/"), HttpError::Kind::connect);
}

TEST_F(WinHttpClient, StalledAnswerTimesOut) {
  HttpRequest request = get(http("/stall"));
  request.read_timeout = 1;
  const auto start = std::chrono::steady_clock::now();
  expect_failure(request, HttpError::Kind::timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);  // the server stalls for 20
}

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

TEST_F(WinHttpClient, HttpsTrustsOnlySslCertFile) {
  // Wine's WinHTTP sends the request even when the SENDING_REQUEST callback
  // closes the handle (its send holds its own reference; the server here got
  // the whole request), so under Wine the client refuses https with
  // SSL_CERT_FILE rather than let the check come too late.
  const bool wine = under_wine();
  const auto before = tls_stats();
  {
    CertFile anchors(lab.ca);
    if (wine) {
      expect_failure(get(https("/bytes")), HttpError::Kind::tls);
    } else {
      HttpResponse response = http_request(get(https("/bytes")));
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, BYTES);
    }
  }
  const auto verified = tls_stats_after(before, wine ? 0 : 1);
  {
    // Another CA: refused before a byte of the request reaches the server.
    CertFile anchors(lab.other_ca);
    expect_failure(get(https("/bytes")), HttpError::Kind::tls);
  }
  {
    // Plain http redirected to https: the system's store meets the server
    // in the handshake (SSL_CERT_FILE widens trust only where the request
    // starts with https), and it lacks the test CA.
    CertFile anchors(lab.ca);
    HttpRequest request = get(http("/to-https"));
    request.follow_redirects = true;
    expect_failure(request, HttpError::Kind::tls);
  }
  // Without SSL_CERT_FILE the system's store decides, and it lacks the test
  // CA: the handshake fails.
  expect_failure(get(https("/bytes")), HttpError::Kind::tls);
  const int refused = wine ? 2 : 3;
  const auto after = tls_stats_after(verified, refused);
  EXPECT_EQ(after.first, verified.first + refused) << "connections the server saw end";
  EXPECT_EQ(after.second, verified.second) << "request bytes reached an unverified server";
}

}  // namespace
}  // namespace lumeway
