// The upstream TLS client against nginx: records of at most 4 KB when asked
// for (as for a far origin), in TLS 1.2 and 1.3, and an answer read whole
// from a server that does not keep to the request.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/proxy_test_support.h"
#include "proxy/upstream_connection_posix.h"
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

// A TCP relay in front of nginx that notes, for each connection, whether
// its ClientHello asks for records of 4 KB, and that breaks off such a
// handshake with a fatal alert when `intolerant` (as an old TLS stack may).
class RecordSizeGate {
 public:
  RecordSizeGate(int origin_port, bool intolerant)
      : origin_port_(origin_port), intolerant_(intolerant) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t length = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordSizeGate() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  // Per connection: whether it asked for 4 KB records.
  std::vector<bool> asked() {
    std::lock_guard<std::mutex> guard(lock_);
    return asked_;
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  // One connection at a time, which is all the client makes at once.
  void serve() {
    for (;;) {
      int device = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (device < 0) return;
      timeval limit{5, 0};
      ::setsockopt(device, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string hello = read_record(device);
      // The extension: type 1, one byte long, 4 = 4096.
      const bool asks = hello.find(std::string("\x00\x01\x00\x01\x04", 5)) != std::string::npos;
      {
        std::lock_guard<std::mutex> guard(lock_);
        asked_.push_back(asks);
      }
      if (asks && intolerant_) {
        send_text(device, std::string("\x15\x03\x03\x00\x02\x02\x28", 7));  // handshake_failure
      } else {
        relay(device, hello);
      }
      ::close(device);
    }
  }

  static std::string read_record(int fd) {
    std::string record;
    char buffer[4096];
    while (record.size() < 5 ||
           record.size() < 5 + (std::size_t{static_cast<unsigned char>(record[3])} << 8 |
                                static_cast<unsigned char>(record[4]))) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      record.append(buffer, static_cast<std::size_t>(n));
    }
    return record;
  }

  void relay(int device, const std::string& first) {
    int origin = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(origin_port_);
    if (::connect(origin, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        send_text(origin, first)) {
      pollfd both[2] = {{device, POLLIN, 0}, {origin, POLLIN, 0}};
      char buffer[65536];
      bool open = true;
      while (open && ::poll(both, 2, 5000) > 0) {
        for (int i = 0; i < 2 && open; ++i) {
          if (!both[i].revents) continue;
          ssize_t n = ::recv(both[i].fd, buffer, sizeof buffer, 0);
          open = n > 0 && send_text(both[1 - i].fd, std::string(buffer, n));
        }
      }
    }
    ::close(origin);
  }

  int origin_port_;
  bool intolerant_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex lock_;
  std::vector<bool> asked_;
  std::thread thread_;
};

// The whole file through `connection`, asked for on it.
std::string fetch_on(UpstreamConnection& connection) {
  std::string answer;
  if (!connection.write_all("GET /records.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Connection: close\r\n\r\n",
                            5, nullptr)) {
    return answer;
  }
  char buffer[65536];
  for (;;) {
    std::size_t got = 0;
    UpstreamIo io = connection.read_now(buffer, sizeof buffer, got);
    if (io == UpstreamIo::data) {
      answer.append(buffer, got);
    } else if (io != UpstreamIo::would_block ||
               connection.wait_readable(5, nullptr) != UpstreamConnection::Waited::ready) {
      break;
    }
  }
  auto end_of_head = answer.find("\r\n\r\n");
  return end_of_head == std::string::npos ? "" : answer.substr(end_of_head + 4);
}

// Asked of a far origin (here every origin counts as far): a server that
// takes the request for 4 KB records serves on that connection; one that
// breaks the handshake off over it is asked again without it; a refused
// certificate is not tried twice.
TEST_F(UpstreamTls, AHandshakeBrokenOffOverTheRecordSizeGoesOnceMoreWithoutIt) {
  struct Case {
    const char* name;
    bool intolerant;
    bool trusted;
    UpstreamConnection::Opened opened;
    std::vector<bool> asked;
  };
  using Opened = UpstreamConnection::Opened;
  const Case cases[] = {
      {"server takes it", false, true, Opened::ok, {true}},
      {"server breaks off", true, true, Opened::ok, {true, false}},
      {"certificate refused", false, false, Opened::failed, {true}},
  };
  const std::string other_ca = nginx_->www() + "/gate-other-ca.pem";
  ASSERT_EQ(make_unrelated_ca(other_ca), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordSizeGate gate(nginx_->tls_port(), c.intolerant);
    UpstreamAddressCache addresses;
    UpstreamTlsContexts tls;
    UpstreamConnection connection;
    UpstreamConnection::Target target{"127.0.0.1", gate.port(), true, true,
                                      std::chrono::milliseconds(0)};
    EXPECT_EQ(connection.open(target, 5, addresses, tls,
                              c.trusted ? nginx_->certificate() : other_ca, nullptr),
              c.opened);
    if (c.opened == Opened::ok) {
      EXPECT_TRUE(fetch_on(connection) == *file_);
    }
    EXPECT_EQ(gate.asked(), c.asked);
  }
}

}  // namespace
}  // namespace lumeway
