#include "proxy/upstream_connection_posix.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <utility>

#include "net/internal_address.h"
#include "net/posix_descriptor.h"
#include "proxy/proxy_upstream.h"

namespace lumeway {
namespace {

constexpr auto ADDRESS_LIFETIME = std::chrono::seconds(60);
constexpr std::size_t MAX_CACHED_NAMES = 32;
constexpr std::size_t MAX_ADDRESSES_PER_NAME = 8;
constexpr auto NEXT_ADDRESS_AFTER = std::chrono::seconds(2);

bool is_internal(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    std::array<std::uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
    return is_internal_ipv4(bytes);
  }
  if (address.ss_family == AF_INET6) {
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16);
    return is_internal_ipv6(bytes);
  }
  return true;  // not a web server's address at all
}

// Rounds down, so with 0.9 ms left it gives 0. The floor at 0 matters because poll takes a
// negative time-out as no limit.
int remaining_ms(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

UpstreamAddressCache::Addresses system_resolve(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return {};
  UpstreamAddressCache::Addresses addresses;
  for (addrinfo* a = found; a && addresses.size() < MAX_ADDRESSES_PER_NAME; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage address{};
    std::memcpy(&address, a->ai_addr, a->ai_addrlen);
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return addresses;
}

}  // namespace

UpstreamAddressCache::UpstreamAddressCache(Resolve resolve)
    : resolve_(resolve ? std::move(resolve) : Resolve(system_resolve)) {}

UpstreamAddressCache::~UpstreamAddressCache() {
  {
    std::unique_lock<std::mutex> held(lock_);
    changed_.wait(held, [&] { return pending_.empty(); });
  }
  join_ended();
}

void UpstreamAddressCache::join_ended() {
  std::vector<Thread> ended;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ended.swap(ended_);
  }
  ended.clear();  // joins, out of the lock the threads take last
}

void UpstreamAddressCache::resolve_and_publish(const std::string& key, const std::string& host,
                                               int port, const std::shared_ptr<Pending>& pending) {
  Addresses addresses = resolve_(host, port);
  if (addresses.size() > MAX_ADDRESSES_PER_NAME) addresses.resize(MAX_ADDRESSES_PER_NAME);
  std::lock_guard<std::mutex> guard(lock_);
  auto now = SteadyClock::now();
  if (!addresses.empty()) {
    if (entries_.size() >= MAX_CACHED_NAMES) {
      std::erase_if(entries_, [&](const auto& entry) { return entry.second.expires <= now; });
      if (entries_.size() >= MAX_CACHED_NAMES) entries_.erase(entries_.begin());
    }
    entries_[key] = Entry{addresses, now + ADDRESS_LIFETIME};
  }
  pending->addresses = std::move(addresses);
  pending->done = true;
  // Started under this lock, so the thread is in place by now.
  ended_.push_back(std::move(pending->thread));
  pending_.erase(key);
  changed_.notify_all();
}

UpstreamAddressCache::Addresses UpstreamAddressCache::lookup(const std::string& host, int port,
                                                             SteadyClock::time_point deadline) {
  join_ended();
  std::string key = host + ":" + std::to_string(port);
  std::unique_lock<std::mutex> held(lock_);
  std::shared_ptr<Pending> pending;
  for (;;) {
    auto found = entries_.find(key);
    if (found != entries_.end() && found->second.expires > SteadyClock::now()) {
      return found->second.addresses;
    }
    if (auto running = pending_.find(key); running != pending_.end()) {
      pending = running->second;
      break;
    }
    if (pending_.size() < MAX_LOOKUPS_AT_ONCE) {
      pending = std::make_shared<Pending>();
      try {
        pending->thread = Thread(
            [this, key, host, port, pending] { resolve_and_publish(key, host, port, pending); });
      } catch (const std::system_error&) {
        return {};  // no thread to be had now
      }
      pending_[key] = pending;
      break;
    }
    if (changed_.wait_until(held, deadline) == std::cv_status::timeout) return {};
  }
  if (!changed_.wait_until(held, deadline, [&] { return pending->done; })) return {};
  return pending->addresses;
}

// Polls in slices: with 450 ms left, about 200, 200 and 50 ms, with the gone check after each. An
// interrupted poll counts as a slice without events.
UpstreamConnection::Waited UpstreamConnection::wait_for(short events,
                                                        SteadyClock::time_point deadline,
                                                        const GoneCheck& gone) {
  const int slice_ms = static_cast<int>(GONE_CHECK_INTERVAL.count());
  for (;;) {
    int left = remaining_ms(deadline);
    pollfd p{fd_.get(), events, 0};
    int rc = ::poll(&p, 1, std::min(left, slice_ms));
    if (rc > 0) return Waited::ready;  // errors and hang-ups show on the next call
    if (rc < 0 && errno != EINTR) return Waited::silent;
    if (gone && gone()) return Waited::gone;
    // Tested after the poll, so a deadline already past still gets one look at the socket, and
    // data that is there wins over the time-out.
    if (left == 0) return Waited::silent;
  }
}

bool UpstreamConnection::connect_one(const sockaddr_storage& address,
                                     SteadyClock::time_point deadline, const GoneCheck& gone,
                                     bool& was_gone) {
  fd_.reset(open_socket(address.ss_family, SOCK_STREAM, 0, true));
  if (!fd_) return false;
  // The request leaves right after the TLS Finished, in the same flight,
  // rather than a round trip later when the Finished is acknowledged.
  int one = 1;
  ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  socklen_t length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  const auto start = SteadyClock::now();
  connect_time_ = {};
  if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) return true;
  if (errno != EINPROGRESS) return false;
  Waited waited = wait_for(POLLOUT, deadline, gone);
  if (waited == Waited::gone) was_gone = true;
  if (waited != Waited::ready) return false;
  connect_time_ = SteadyClock::now() - start;
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

bool UpstreamConnection::handshake(SteadyClock::time_point deadline, const GoneCheck& gone,
                                   bool& was_gone) {
  certificate_refused_ = false;
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(ssl_.get());
    if (rc == 1) return true;
    int error = SSL_get_error(ssl_.get(), rc);
    short events = error == SSL_ERROR_WANT_READ    ? POLLIN
                   : error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                   : 0;
    if (events == 0) {
      // A refused certificate, a peer that is not TLS, a handshake broken off
      certificate_refused_ = SSL_get_verify_result(ssl_.get()) != X509_V_OK;
      ERR_clear_error();
      return false;
    }
    Waited waited = wait_for(events, deadline, gone);
    if (waited == Waited::gone) was_gone = true;
    if (waited != Waited::ready) return false;
  }
}

UpstreamConnection::~UpstreamConnection() {
  // Closed without a TLS goodbye (the answer is over, or the device left):
  // OpenSSL would take that for a failed connection and never resume its
  // session. A real failure has already marked the session.
  if (ssl_) SSL_set_shutdown(ssl_.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
}

UpstreamConnection::Opened UpstreamConnection::open(const Target& target, double timeout,
                                                    UpstreamAddressCache& addresses,
                                                    UpstreamTlsContexts& tls,
                                                    const std::string& ca_file,
                                                    const GoneCheck& gone) {
  auto deadline = deadline_in(timeout);
  bool was_gone = false;
  auto found = addresses.lookup(target.host, target.port, deadline);
  if (!target.internal_allowed && std::erase_if(found, is_internal) > 0 && found.empty()) {
    return Opened::refused;
  }
  const sockaddr_storage* used = nullptr;
  for (std::size_t i = 0; i < found.size(); ++i) {
    // An address that does not answer (an IPv6 route that goes nowhere)
    // leaves time for the next; the last one has what is left.
    auto until = i + 1 < found.size() ? std::min(deadline, SteadyClock::now() + NEXT_ADDRESS_AFTER)
                                      : deadline;
    if (connect_one(found[i], until, gone, was_gone)) {
      used = &found[i];
      internal_ = is_internal(found[i]);
      break;
    }
    fd_.reset();
    if (was_gone) return Opened::gone;
    if (remaining_ms(deadline) == 0) break;
  }
  if (!used) return Opened::failed;
  if (!target.tls) return Opened::ok;
  const bool small_records = connect_time_ >= target.small_records_from;
  Opened opened = start_tls(target, tls, ca_file, small_records, deadline, gone, was_gone);
  if (opened != Opened::failed || !small_records || certificate_refused_ ||
      remaining_ms(deadline) == 0) {
    return opened;
  }
  // A server that breaks off the handshake over the record size asked for
  // (an old or odd TLS stack) is asked again on a new connection, without.
  ssl_.reset();
  fd_.reset();
  if (!connect_one(*used, deadline, gone, was_gone)) {
    return was_gone ? Opened::gone : Opened::failed;
  }
  return start_tls(target, tls, ca_file, false, deadline, gone, was_gone);
}

UpstreamConnection::Opened UpstreamConnection::start_tls(
    const Target& target, UpstreamTlsContexts& tls, const std::string& ca_file, bool small_records,
    SteadyClock::time_point deadline, const GoneCheck& gone, bool& was_gone) {
  // Sessions are kept apart by record size: a server may refuse to resume
  // one with another size asked.
  session_key_ = target.host + ":" + std::to_string(target.port) + (small_records ? " 4k" : "");
  ssl_ = tls.connect_state(fd_.get(), target.host, session_key_, ca_file, small_records);
  if (!ssl_) return Opened::failed;
  if (handshake(deadline, gone, was_gone)) return Opened::ok;
  return was_gone ? Opened::gone : Opened::failed;
}

// The deadline is set once for the whole write; progress does not extend it. Empty input succeeds
// without touching the socket.
bool UpstreamConnection::write_all(std::string_view bytes, double timeout, const GoneCheck& gone) {
  auto deadline = deadline_in(timeout);
  while (!bytes.empty()) {
    short events = POLLOUT;
    if (ssl_) {
      ERR_clear_error();
      std::size_t written = 0;
      // After a would-block OpenSSL expects the same write again, so the view is shortened only
      // once bytes have been accepted.
      int rc = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written);
      if (rc == 1) {
        bytes.remove_prefix(written);
        continue;
      }
      int error = SSL_get_error(ssl_.get(), rc);
      // A TLS write may first need data from the peer; polling for room to write would then return
      // at once, again and again.
      if (error == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (error != SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return false;
      }
    } else {
      ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), NO_SIGNAL_FLAG);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    }
    if (wait_for(events, deadline, gone) != Waited::ready) return false;
  }
  return true;
}

UpstreamIo UpstreamConnection::read_now(char* into, std::size_t capacity, std::size_t& got) {
  got = 0;
  if (!ssl_) {
    for (;;) {
      ssize_t n = ::recv(fd_.get(), into, capacity, 0);
      if (n > 0) {
        got = static_cast<std::size_t>(n);
        return UpstreamIo::data;
      }
      if (n == 0) return UpstreamIo::end;
      if (errno == EINTR) continue;
      want_ = POLLIN;
      return errno == EAGAIN || errno == EWOULDBLOCK ? UpstreamIo::would_block : UpstreamIo::failed;
    }
  }
  ERR_clear_error();
  int rc = SSL_read_ex(ssl_.get(), into, capacity, &got);
  if (rc == 1) {
    want_ = 0;
    return UpstreamIo::data;
  }
  switch (SSL_get_error(ssl_.get(), rc)) {
    case SSL_ERROR_WANT_READ:
      want_ = POLLIN;
      return UpstreamIo::would_block;
    case SSL_ERROR_WANT_WRITE:
      want_ = POLLOUT;
      return UpstreamIo::would_block;
    case SSL_ERROR_ZERO_RETURN:
      return UpstreamIo::end;
    default:
      ERR_clear_error();
      return UpstreamIo::failed;
  }
}

bool UpstreamConnection::idle_and_open() {
  if (!fd_) return false;
  if (!ssl_) {
    pollfd p{fd_.get(), POLLIN, 0};
    int rc = ::poll(&p, 1, 0);
    if (rc < 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    if (rc == 0) return true;
    // Readable between answers: a close, a reset, or bytes no request asked for.
    char c = 0;
    ssize_t n = ::recv(fd_.get(), &c, 1, MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  // OpenSSL may hold records already read; a peek takes in what came (a
  // session ticket is fine; a close_notify, an alert or data are not) and
  // reads the socket, which tells a close or a reset as well.
  ERR_clear_error();
  char c = 0;
  std::size_t got = 0;
  int peeked = SSL_peek_ex(ssl_.get(), &c, 1, &got);
  int error = peeked == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), peeked);
  ERR_clear_error();
  if (error != SSL_ERROR_WANT_READ) return false;
  want_ = POLLIN;
  return true;
}

UpstreamConnection::Waited UpstreamConnection::wait_readable(double timeout,
                                                             const GoneCheck& gone) {
  // Records OpenSSL has read ahead are no longer on the socket; after a read
  // that wanted more, what it holds is an incomplete record.
  if (ssl_ && !want_ && SSL_has_pending(ssl_.get()) == 1) return Waited::ready;
  return wait_for(want_ ? want_ : POLLIN, deadline_in(timeout), gone);
}

}  // namespace lumeway
