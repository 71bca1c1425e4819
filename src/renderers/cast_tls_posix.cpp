/*
 * Carries the TLS stream over a non-blocking socket: OpenSSL is asked first, and when it cannot go
 * on, the caller polls for the readiness it names and asks again. connect makes the TCP
 * connection, binds a TLS session to it through a custom BIO and completes the handshake before it
 * builds the stream object. Afterwards read_some and write_all share the one SSL object, taking
 * tls_lock_ for each call and releasing it before they wait. shutdown takes no lock; it sets shut_
 * and shuts the socket down, which wakes waiting threads.
 */
#include "renderers/cast_tls.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <utility>

#include "net/posix_descriptor.h"
#include "net/unique_fd.h"
#include "util/deadline.h"

namespace lumeway {
namespace {

using Clock = std::chrono::steady_clock;

// How long a blocked reader or writer waits before it asks OpenSSL again.
// Readiness normally ends the wait far sooner; the bound only matters when the
// other side of the lock consumed the event the waiter was polling for.
constexpr int READ_RECHECK_MS = 1000;
constexpr int WRITE_RECHECK_MS = 100;

// Rounds up, so 0.4 ms left gives 1 and only a passed deadline gives 0, which wait_until takes as
// expired. Very long waits are capped at INT_MAX, and wait_until then polls again.
int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

std::string errno_text(int err) { return std::system_category().message(err); }

// Waits for events on fd; false when the time ran out first.
bool wait_ready(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) throw CastTlsError("poll failed: " + errno_text(errno));
  }
}

bool wait_until(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int left = ms_left(deadline);
    if (left == 0) return false;
    if (wait_ready(fd, events, left)) return true;
  }
}

// The oldest queued OpenSSL error of this thread, or `fallback`.
std::string tls_error_text(const std::string& fallback) {
  // The rest of the queue is dropped so that a later failure is not described by an old error.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The text for a failed SSL call; errno_value is errno right after the call.
std::string ssl_failure(int ssl_error, int errno_value, const char* eof_text) {
  // The OpenSSL queue is asked first, then errno; with neither, eof_text is used. read_some passes
  // an empty eof_text to tell that case apart.
  if (ssl_error == SSL_ERROR_SYSCALL) {
    std::string text = tls_error_text("");
    if (!text.empty()) return text;
    return errno_value ? errno_text(errno_value) : eof_text;
  }
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return eof_text;
  return tls_error_text("TLS error " + std::to_string(ssl_error));
}

// A socket BIO that sends with NO_SIGNAL_FLAG, so that writing to a connection
// the device closed gives EPIPE instead of killing the process with SIGPIPE.
int bio_write(BIO* b, const char* in, int n) {
  // The retry flag is what makes SSL_get_error answer SSL_ERROR_WANT_WRITE; without it a full send
  // buffer would look like a fatal error. It is cleared first so that an earlier call's flag does
  // not survive. The descriptor number travels in the BIO's data pointer.
  BIO_clear_retry_flags(b);
  int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
  ssize_t r = ::send(fd, in, static_cast<std::size_t>(n), NO_SIGNAL_FLAG);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(b);
  }
  return static_cast<int>(r);
}

int bio_read(BIO* b, char* out, int n) {
  BIO_clear_retry_flags(b);
  int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
  ssize_t r = ::recv(fd, out, static_cast<std::size_t>(n), 0);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(b);
  }
  return static_cast<int>(r);
}

int bio_puts(BIO* b, const char* s) {
  std::size_t n = std::char_traits<char>::length(s);
  return bio_write(b, s, n > INT_MAX ? INT_MAX : static_cast<int>(n));
}

// OpenSSL flushes the BIO during the handshake and treats 0 as a failure, so a flush must report
// success although nothing is buffered here.
long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// OpenSSL refuses to read or write a BIO that is not marked as initialised. No destroy callback is
// set for this method, so freeing the BIO leaves the socket open for its UniqueFd to close.
int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// Created once, never changed afterwards, shared by all connections.
const BIO_METHOD* nosignal_socket_method() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "cast socket");
    if (!m) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_puts(m, bio_puts);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

// Tries the resolved addresses in turn and returns a connected descriptor that the caller must
// own. The attempts share one deadline, so a wait that times out throws at once, while other
// failures move on to the next address; the last one is reported if none works.
int tcp_connect(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int gai = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (gai != 0) throw CastTlsError(::gai_strerror(gai));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);

  std::string last_error = "no address";
  for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    UniqueFd s{open_socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol, true)};
    if (s.get() < 0) {
      last_error = errno_text(errno);
      continue;
    }
    if (::connect(s.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last_error = errno_text(errno);
        continue;
      }
      if (!wait_until(s.get(), POLLOUT, deadline)) throw CastTlsError("timed out");
      // A failed connect also makes the socket ready, so the result has to be fetched from
      // SO_ERROR.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        last_error = errno_text(err);
        continue;
      }
    }
    int one = 1;
    ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s.release();
  }
  throw CastTlsError(last_error);
}

}  // namespace

// Released in reverse order: the TLS session, its context, the socket.
struct CastTlsStream::Session {
  UniqueFd fd;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{nullptr, SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, SSL_free};
};

CastTlsStream::CastTlsStream(std::unique_ptr<Session> session, double write_stall)
    : session_(std::move(session)), write_stall_(write_stall) {}

CastTlsStream::~CastTlsStream() = default;

std::unique_ptr<CastTlsStream> CastTlsStream::connect(const std::string& host, std::uint16_t port,
                                                      double connect_timeout,
                                                      double handshake_timeout,
                                                      double write_stall_timeout) {
  UniqueFd fd{tcp_connect(host, port, deadline_in(connect_timeout))};

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!ctx) throw CastTlsError(tls_error_text("cannot create a TLS context"));
  // Receivers use self-signed certificates: no verification is possible.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);

  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  const BIO_METHOD* method = nosignal_socket_method();
  BIO* bio = method ? BIO_new(method) : nullptr;
  // Until SSL_set_bio no SSL object owns the BIO, so it is freed by hand here; BIO_free accepts
  // null.
  if (!ssl || !bio) {
    BIO_free(bio);
    throw CastTlsError(tls_error_text("cannot create a TLS connection"));
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd.get())));
  SSL_set_bio(ssl.get(), bio, bio);  // the SSL object owns the BIO from here
  SSL_set_connect_state(ssl.get());
  // No SSL_set_tlsext_host_name: receivers are addressed by IP and expect no SNI.

  auto deadline = deadline_in(handshake_timeout);
  // The handshake needs no lock, because no other thread has the session yet.
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so it has to be empty before the
    // call. errno is saved right after it because later calls may change it.
    ERR_clear_error();
    int r = SSL_connect(ssl.get());
    int saved_errno = errno;
    if (r == 1) break;
    int err = SSL_get_error(ssl.get(), r);
    short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) {
      throw CastTlsError("TLS handshake failed: " +
                         ssl_failure(err, saved_errno, "connection closed by the device"));
    }
    if (!wait_until(fd.get(), events, deadline)) throw CastTlsError("TLS handshake timed out");
  }
  auto session = std::make_unique<Session>();
  session->fd = std::move(fd);
  session->ctx = std::move(ctx);
  session->ssl = std::move(ssl);
  return std::unique_ptr<CastTlsStream>(new CastTlsStream(std::move(session), write_stall_timeout));
}

// Asks SSL_read before polling, because OpenSSL may already hold decrypted bytes that a poll on
// the socket cannot see. May return fewer bytes than size.
std::size_t CastTlsStream::read_some(char* out, std::size_t size) {
  SSL* ssl = session_->ssl.get();
  const int fd = session_->fd.get();
  int want = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  for (;;) {
    if (shut_) return 0;
    int r, err, saved_errno;
    std::string failure;
    {
      std::lock_guard<std::mutex> lock(tls_lock_);
      ERR_clear_error();
      r = SSL_read(ssl, out, want);
      saved_errno = errno;
      // This answer belongs to the SSL_read just made, so both stay under one lock; another
      // thread's call in between could change it.
      err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
      if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) {
        failure = ssl_failure(err, saved_errno, "");
      }
    }
    if (r > 0) return static_cast<std::size_t>(r);
    switch (err) {
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      case SSL_ERROR_WANT_READ:
        wait_ready(fd, POLLIN, READ_RECHECK_MS);
        continue;
      case SSL_ERROR_WANT_WRITE:
        wait_ready(fd, POLLOUT, READ_RECHECK_MS);
        continue;
      case SSL_ERROR_SYSCALL:
        if (failure.empty()) return 0;  // the peer closed without a TLS goodbye
        throw CastTlsError(failure);
      default:
        throw CastTlsError(failure.empty() ? "TLS read failed" : failure);
    }
  }
}

// Writers must take turns: the lock is free between a refused SSL_write and its retry, and OpenSSL
// expects that retry with the same data, which is why off moves only on success. Empty data
// returns at once.
void CastTlsStream::write_all(std::string_view data) {
  SSL* ssl = session_->ssl.get();
  const int fd = session_->fd.get();
  std::size_t off = 0;
  auto stall_deadline = deadline_in(write_stall_);
  while (off < data.size()) {
    if (shut_) throw CastTlsError("the connection is closed");
    if (Clock::now() >= stall_deadline) {
      throw CastTlsError("write timed out: the device takes no data");
    }
    std::size_t left = data.size() - off;
    int n = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    int r, err;
    std::string failure;
    {
      std::lock_guard<std::mutex> lock(tls_lock_);
      ERR_clear_error();
      r = SSL_write(ssl, data.data() + off, n);
      int saved_errno = errno;
      err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
      if (r <= 0) failure = ssl_failure(err, saved_errno, "connection closed by the device");
    }
    if (r > 0) {
      off += static_cast<std::size_t>(r);
      // Progress restarts the clock, so the limit covers a stall and not the whole write: with 10
      // seconds, a write accepted at second 7 moves it to second 17.
      stall_deadline = deadline_in(write_stall_);
    } else if (err == SSL_ERROR_WANT_WRITE) {
      wait_ready(fd, POLLOUT, WRITE_RECHECK_MS);
    } else if (err == SSL_ERROR_WANT_READ) {
      wait_ready(fd, POLLIN, WRITE_RECHECK_MS);
    } else {
      throw CastTlsError(failure);
    }
  }
}

void CastTlsStream::shutdown() noexcept {
  // Set before the socket is shut down, so a thread woken by that finds the flag. The descriptor
  // stays open, so its number cannot be reused while another thread still polls it.
  shut_ = true;
  ::shutdown(session_->fd.get(), SHUT_RDWR);
}

}  // namespace lumeway
