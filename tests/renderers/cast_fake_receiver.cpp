/*
 * Plays the server end of a Cast connection inside the test process: TLS on the loopback address,
 * with messages cut out of the stream, decoded, recorded and passed to a handler whose answers go
 * back on the same connection. One thread, in run(), owns the connections and does all their
 * reading and writing. The public methods work on state guarded by mu_: they leave bytes, a close
 * request or the stop flag for the thread's next round, and wait on cv_ for what it reports back.
 */
#include "cast_fake_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace lumeway::testing {
namespace {

using Clock = std::chrono::steady_clock;

SSL_CTX* make_server_context() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  if (!ctx || !key || !cert) throw std::runtime_error("cannot set up the fake receiver's TLS");
  // The version field counts from 0, so 2 stands for X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until a day from now, so it holds for a test run right after it is
  // made.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fake-cast"), -1, -1, 0);
  // Issuer and subject are the same name and the key signs its own certificate, so there is no
  // chain behind it.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  bool ok = SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context holds its own references to both, so these can be released whether or not loading
  // worked.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("cannot load the fake receiver's certificate");
  return ctx;
}

}  // namespace

std::string cast_frame_from(const std::string& src, const std::string& dst, const std::string& ns,
                            const Json& payload) {
  return cast_frame_bytes(cast_encode(src, dst, ns, payload));
}

struct FakeCastReceiver::Conn {
  int id = 0;
  int fd = -1;
  SSL* ssl = nullptr;
  bool handshaken = false;
  bool open = true;
  CastFrameSplitter splitter;

  // SSL_free leaves a descriptor given by SSL_set_fd open, so it is closed separately, after the
  // TLS object that uses it.
  ~Conn() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }

  // Returns when all bytes are out or the connection has failed. A failure only clears `open`; the
  // sweep at the end of run()'s round reports it to waiting tests.
  void write(const std::string& bytes) {
    std::size_t off = 0;
    while (open && off < bytes.size()) {
      int r = SSL_write(ssl, bytes.data() + off, static_cast<int>(bytes.size() - off));
      if (r > 0) {
        off += static_cast<std::size_t>(r);
        continue;
      }
      int err = SSL_get_error(ssl, r);
      if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) {
        open = false;
        return;
      }
      // `off` has not moved, so the retry passes the same buffer and length, as OpenSSL requires
      // after an unfinished write.
      pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
      ::poll(&p, 1, 100);
    }
  }
};

FakeCastReceiver::FakeCastReceiver() {
  ctx_ = make_server_context();
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, which lets the system choose a free one; getsockname then tells which, so
  // several fakes can run side by side.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen for the fake receiver");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because run() uses the context and the listener from its first round.
  thread_ = std::thread([this] { run(); });
}

FakeCastReceiver::~FakeCastReceiver() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  // The thread sees the flag after its short poll. It must have ended before the listener and the
  // context it uses are released.
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void FakeCastReceiver::set_handler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

// Only queues. The thread writes it to the newest connection, or keeps it until one has finished
// its handshake.
void FakeCastReceiver::send(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  outbox_.push_back(bytes);
}

void FakeCastReceiver::send(const std::string& src, const std::string& ns, const Json& payload,
                            const std::string& dst) {
  send(cast_frame_from(src, dst, ns, payload));
}

void FakeCastReceiver::close_connections() {
  std::unique_lock<std::mutex> lock(mu_);
  close_requested_ = true;
  // Returns once the thread has destroyed the connections and cleared the flag, or after 10 s
  // without telling the difference.
  cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !close_requested_; });
}

int FakeCastReceiver::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

std::vector<FakeFrame> FakeCastReceiver::frames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return frames_;
}

// Looks through frames already recorded from index `from` on before it waits, so one that came
// earlier is found too. `pred` runs with mu_ held and must not call this object's methods.
std::optional<FakeFrame> FakeCastReceiver::wait_frame(
    const std::function<bool(const FakeFrame&)>& pred, double timeout, std::size_t from) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(timeout));
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    for (std::size_t i = from; i < frames_.size(); ++i) {
      if (pred(frames_[i])) return frames_[i];
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A frame may have been recorded just as the time ran out, so the list is searched once
      // more.
      for (std::size_t i = from; i < frames_.size(); ++i) {
        if (pred(frames_[i])) return frames_[i];
      }
      return std::nullopt;
    }
  }
}

bool FakeCastReceiver::wait_frames(std::size_t count, double timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout),
                      [&] { return frames_.size() >= count; });
}

bool FakeCastReceiver::wait_disconnected(double timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Before the first connection there is nothing to lose, so that does not count as disconnected.
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout),
                      [&] { return accepted_ > 0 && !newest_open_; });
}

void FakeCastReceiver::run() {
  // A write to a connection the client closed must give EPIPE, not kill the
  // test: SIGPIPE stays blocked on this thread, which does all the writing.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);

  std::vector<std::unique_ptr<Conn>> conns;
  // Takes mu_ itself, so it must not be called with the lock held. The end of an older connection
  // leaves newest_open_ alone.
  auto mark_closed = [&](Conn& c) {
    c.open = false;
    std::lock_guard<std::mutex> lock(mu_);
    if (c.id == accepted_) newest_open_ = false;
    cv_.notify_all();
  };

  for (;;) {
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
    // Nothing interrupts the poll when a test queues bytes or asks for a stop; its limit of 5 ms
    // bounds how long such a request goes unseen.
    for (auto& c : conns) fds.push_back({c->fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 5);

    std::vector<std::string> out;
    bool close_now;
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) break;
      out.swap(outbox_);
      close_now = close_requested_;
      // A copy, so the handler is called without mu_ held and may use this object's methods
      // itself.
      handler = handler_;
    }

    // Tried each round without looking at the poll result; the listener does not block, so with
    // nobody waiting this just fails.
    if (int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); fd >= 0) {
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
      SSL_set_fd(c->ssl, fd);
      SSL_set_accept_state(c->ssl);
      std::lock_guard<std::mutex> lock(mu_);
      c->id = ++accepted_;
      newest_open_ = true;
      conns.push_back(std::move(c));
      cv_.notify_all();
    }

    for (auto& c : conns) {
      if (!c->open) continue;
      if (!c->handshaken) {
        int r = SSL_do_handshake(c->ssl);
        if (r == 1) {
          c->handshaken = true;
        } else {
          int err = SSL_get_error(c->ssl, r);
          if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) mark_closed(*c);
          continue;
        }
      }
      char buf[16384];
      // Reads until OpenSSL has nothing more, because data it has already decrypted would not make
      // poll report the socket again.
      for (;;) {
        int r = SSL_read(c->ssl, buf, sizeof buf);
        if (r > 0) {
          c->splitter.feed({buf, static_cast<std::size_t>(r)});
          continue;
        }
        int err = SSL_get_error(c->ssl, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) mark_closed(*c);
        break;
      }
      // The error queue belongs to the thread, not the connection: an entry left here could make
      // SSL_get_error misjudge the next one.
      ERR_clear_error();
      try {
        while (auto body = c->splitter.next()) {
          FakeFrame frame{c->id, cast_frame_bytes(*body), cast_message(cast_decode(*body))};
          {
            std::lock_guard<std::mutex> lock(mu_);
            // Recorded before the handler answers, so a client that has its answer can count on
            // the request being in frames().
            frames_.push_back(frame);
          }
          cv_.notify_all();
          if (handler) {
            for (const auto& answer : handler(frame)) c->write(answer);
          }
        }
      } catch (const CastDecodeError&) {
        mark_closed(*c);
      }
    }

    if (!conns.empty() && conns.back()->open && conns.back()->handshaken) {
      for (const auto& bytes : out) conns.back()->write(bytes);
    } else if (!out.empty()) {
      std::lock_guard<std::mutex> lock(mu_);  // not connected yet: keep for later
      // Put back at the front: a test may have queued more meanwhile, and the order of sending
      // must hold.
      outbox_.insert(outbox_.begin(), out.begin(), out.end());
    }

    if (close_now) {
      for (auto& c : conns) {
        if (c->open) mark_closed(*c);
      }
      // Destroys the connections, which closes their sockets, before the flag is cleared and
      // close_connections() returns.
      conns.clear();
      std::lock_guard<std::mutex> lock(mu_);
      close_requested_ = false;
      cv_.notify_all();
    }
    for (auto& c : conns) {
      // Catches connections whose write failed, which have not been reported yet; for those
      // already marked the repeat changes nothing.
      if (!c->open) mark_closed(*c);
    }
    std::erase_if(conns, [](const auto& c) { return !c->open; });
  }
}

}  // namespace lumeway::testing
