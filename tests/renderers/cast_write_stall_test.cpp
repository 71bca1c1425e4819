// A Cast device that floods heartbeat PINGs and never reads: the channel's
// PONG answers fill both socket buffers, so the reader's write makes no
// progress. That write must fail after the stall time and close the channel;
// otherwise it holds the write lock for ever and every later send (with the
// device lock around it) hangs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/coded_error.h"
#include "renderers/cast_connection.h"
#include "renderers/cast_frame.h"
#include "support/error_code.h"
#include "support/loopback_https_server.h"

namespace lumeway {
namespace {

using namespace std::chrono_literals;

class DeafReceiver {
 public:
  DeafReceiver() {
    test::TestPki pki = test::make_test_pki();
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cert = BIO_new_mem_buf(pki.server_cert_pem.data(), -1);
    BIO* key = BIO_new_mem_buf(pki.server_key_pem.data(), -1);
    X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, x);
    SSL_CTX_use_PrivateKey(ctx_, k);
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cert);
    BIO_free(key);

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 1);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { flood(); });
  }

  ~DeafReceiver() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
  }

  std::uint16_t port() const { return port_; }

  // True once the client takes no more bytes (its reader is stuck, or the
  // stall time made it close the connection).
  bool wait_stuck(std::chrono::seconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (!stuck_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return stuck_;
  }

 private:
  void flood() {
    pollfd lp{listen_fd_, POLLIN, 0};
    if (::poll(&lp, 1, 10000) != 1) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string ping = cast_frame_bytes(
          cast_encode("Tr@n$p0rt-0", CAST_SENDER_ID, NS_HEART, Json{{"type", "PING"}}));
      std::string burst;
      for (int i = 0; i < 256; ++i) burst += ping;
      // Non-blocking from here, so that a stuck client cannot stick us too.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      auto last_progress = std::chrono::steady_clock::now();
      while (!stop_) {
        int r = SSL_write(ssl, burst.data(), static_cast<int>(burst.size()));
        if (r > 0) {
          last_progress = std::chrono::steady_clock::now();
          continue;
        }
        int err = SSL_get_error(ssl, r);
        if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) break;  // closed
        if (std::chrono::steady_clock::now() - last_progress > 1s) stuck_ = true;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
      }
      stuck_ = true;
      while (!stop_) std::this_thread::sleep_for(10ms);
    }
    SSL_free(ssl);
    ::close(fd);
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stuck_{false};
  std::thread thread_;
};

TEST(CastWriteStall, DeviceThatStopsReadingClosesTheChannelInsteadOfHangingSends) {
  DeafReceiver deaf;
  CastConnTimings timings;
  timings.heartbeat = 3600;  // only the device's PINGs make us write
  timings.write_stall = 0.5;
  CastConn conn("127.0.0.1", deaf.port(), timings);
  ASSERT_TRUE(deaf.wait_stuck(30s));

  // A send now must not wait for the stuck write: it fails at once, or at
  // worst after the stall time. On a loaded machine the device may call the
  // client stuck before its reader really is, so a send may still go through
  // at first; the sends that follow must end in the lost connection.
  auto send_once = [&conn] {
    auto task = std::make_shared<std::packaged_task<std::string()>>([&conn] {
      try {
        conn.send(NS_RECV, Json{{"type", "GET_STATUS"}});
        return std::string("sent");
      } catch (const CodedError& e) {
        return test::code_text(e) + ": " + e.what();
      }
    });
    auto result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (result.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "a send hangs behind a stuck write";
      std::abort();  // the send still runs on `conn`: it must not outlive it
    }
    return result.get();
  };
  std::string outcome = send_once();
  for (auto until = std::chrono::steady_clock::now() + 30s;
       outcome == "sent" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    outcome = send_once();
  }
  EXPECT_EQ(outcome.rfind("device_unreachable: lost connection to the Cast device", 0), 0u)
      << outcome;
  EXPECT_TRUE(conn.closed());
}

}  // namespace
}  // namespace lumeway
