// The upstream TLS client against nginx: records of at most 4 KB when asked
// for (as for a far origin), in TLS 1.2 and 1.3, and an answer read whole
// from a server that does not keep to the request.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "proxy/proxy_test_support.h"
#include "proxy/upstream_tls_posix.h"

namespace lumeway {
namespace {

using namespace test;

constexpr std::size_t FILE_BYTES = 200 * 1024;
// A record's payload: its data, the AEAD tag and TLS 1.3's content type.
constexpr std::size_t SMALL_RECORD_MAX = 4096 + 256;

class UpstreamTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new NginxUpstream();
    file_ = new std::string(FILE_BYTES, '\0');
    for (std::size_t i = 0; i < FILE_BYTES; ++i) (*file_)[i] = static_cast<char>(i * 7 % 251);
    std::ofstream(nginx_->www() + "/records.bin", std::ios::binary) << *file_;
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete file_;
  }
  static NginxUpstream* nginx_;
  static std::string* file_;
};
NginxUpstream* UpstreamTls::nginx_ = nullptr;
std::string* UpstreamTls::file_ = nullptr;

struct Fetched {
  std::string body;
  std::size_t largest_record = 0;  // of those received
  bool resumed = false;
  bool limit_agreed = false;  // the server confirmed records of 4 KB
};

void note_record(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*,
                 void* arg) {
  if (write_p || content_type != SSL3_RT_HEADER || len < 5) return;
  const auto* header = static_cast<const unsigned char*>(buf);
  auto* largest = static_cast<std::size_t*>(arg);
  *largest = std::max<std::size_t>(*largest, std::size_t{header[3]} << 8 | header[4]);
}

// The whole file over a new connection, asked for as the proxy asks.
Fetched fetch(UpstreamTlsContexts& tls, int port, const std::string& ca_file,
              const std::string& session_key, bool small_records, int max_version) {
  Fetched out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  {
    UniqueSsl ssl = tls.connect_state(fd, "127.0.0.1", session_key, ca_file, small_records);
    EXPECT_TRUE(ssl);
    if (!ssl) return out;
    SSL_set_max_proto_version(ssl.get(), max_version);
    SSL_set_msg_callback(ssl.get(), note_record);
    SSL_set_msg_callback_arg(ssl.get(), &out.largest_record);
    EXPECT_EQ(SSL_connect(ssl.get()), 1);
    std::string request =
        "GET /records.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())),
              static_cast<int>(request.size()));
    std::string answer;
    char buffer[65536];
    int n;
    while ((n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0) answer.append(buffer, n);
    auto end_of_head = answer.find("\r\n\r\n");
    if (end_of_head != std::string::npos) out.body = answer.substr(end_of_head + 4);
    out.resumed = SSL_session_reused(ssl.get()) == 1;
    out.limit_agreed = SSL_SESSION_get_max_fragment_length(SSL_get_session(ssl.get())) ==
                       TLSEXT_max_fragment_length_4096;
    // Ended as the proxy ends its connections, so the session stays good.
    SSL_set_shutdown(ssl.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  }
  ::close(fd);
  return out;
}

TEST_F(UpstreamTls, RecordsOfFourKilobytesWhenAskedForInTls12And13AlsoOnResumption) {
  struct Case {
    int max_version;
    bool small_records;
  };
  for (Case c : {Case{TLS1_2_VERSION, true}, Case{TLS1_2_VERSION, false},
                 Case{TLS1_3_VERSION, true}, Case{TLS1_3_VERSION, false}}) {
    SCOPED_TRACE(::testing::Message() << "TLS 0x" << std::hex << c.max_version << std::dec
                                      << (c.small_records ? ", 4 KB records" : ", any records"));
    UpstreamTlsContexts tls;
    for (bool again : {false, true}) {
      Fetched got = fetch(tls, nginx_->tls_port(), nginx_->certificate(), "origin", c.small_records,
                          c.max_version);
      EXPECT_EQ(got.resumed, again);
      EXPECT_TRUE(got.body == *file_) << got.body.size() << " bytes";
      EXPECT_EQ(got.limit_agreed, c.small_records);
      if (c.small_records) {
        EXPECT_LE(got.largest_record, SMALL_RECORD_MAX);
      } else {
        EXPECT_GT(got.largest_record, SMALL_RECORD_MAX);
      }
    }
  }
}

// A TLS 1.3 session made without the limit, resumed by a request that asks
// for it: nginx keeps to the session, as a server that ignores the request
// does, and sends 16 KB records, which are read as any others.
TEST_F(UpstreamTls, AServerThatSendsLargerRecordsThanAskedIsReadWhole) {
  UpstreamTlsContexts tls;
  fetch(tls, nginx_->tls_port(), nginx_->certificate(), "origin", false, TLS1_3_VERSION);
  Fetched got =
      fetch(tls, nginx_->tls_port(), nginx_->certificate(), "origin", true, TLS1_3_VERSION);
  EXPECT_TRUE(got.resumed);
  EXPECT_FALSE(got.limit_agreed);
  EXPECT_GT(got.largest_record, SMALL_RECORD_MAX);
  EXPECT_TRUE(got.body == *file_) << got.body.size() << " bytes";
}

}  // namespace
}  // namespace lumeway
