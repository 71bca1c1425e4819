#include "video/proxy_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "video/proxy_thread.h"

namespace lumeway {
namespace {

constexpr int LISTEN_BACKLOG = 64;
// Threads kept waiting in accept() once their connections have ended.
constexpr std::size_t SPARE_ACCEPTORS = 2;
// After a failed accept (out of descriptors, say), before trying again.
constexpr auto ACCEPT_RETRY_DELAY = std::chrono::milliseconds(100);

std::runtime_error bind_error(const std::string& address, int err) {
  return std::runtime_error("cannot start the LAN proxy on " + address + ": " + std::strerror(err));
}

}  // namespace

ProxyServer::ProxyServer(const std::string& address, ProxyBook& book, ProxyTimeouts timeouts)
    : book_(book), timeouts_(timeouts) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) throw bind_error(address, EINVAL);
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_) throw bind_error(address, errno);
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_.get(), LISTEN_BACKLOG) != 0) {
    throw bind_error(address, errno);
  }
  socklen_t len = sizeof addr;
  if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw bind_error(address, errno);
  }
  port_ = ntohs(addr.sin_port);
  acceptors_ = 1;
  idle_acceptors_ = 1;
  accept_thread_ = std::thread([this] { accept_loop(); });
}

ProxyServer::~ProxyServer() {
  {
    std::lock_guard<std::mutex> guard(connections_lock_);
    stopping_ = true;
    for (const auto& [id, fd] : open_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listener_.get(), SHUT_RDWR);  // wakes the blocked accept
  if (accept_thread_.joinable()) accept_thread_.join();
  std::unique_lock<std::mutex> lock(connections_lock_);
  connections_ended_.wait(lock, [this] { return running_ == 0 && acceptors_ == 0; });
}

// Threads wait in accept() and serve what they accept themselves, so a
// device's request is read at once, without waking another thread. One that
// accepts while no other waits starts a spare first, so that the next device
// is not kept waiting by this transfer; after its connection a thread goes
// back to accepting unless SPARE_ACCEPTORS already wait. A device that seeks
// (one connection after another) so never waits for a thread to wake.
void ProxyServer::accept_loop() {
  bool idle = true;  // counted in idle_acceptors_
  for (;;) {
    UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
      {
        std::lock_guard<std::mutex> guard(connections_lock_);
        if (stopping_) break;
      }
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(ACCEPT_RETRY_DELAY);
      continue;
    }
    bool spare_needed = false;
    {
      std::lock_guard<std::mutex> guard(connections_lock_);
      --idle_acceptors_;
      idle = false;
      if (idle_acceptors_ == 0 && !stopping_) {
        spare_needed = true;
        ++acceptors_;
        ++idle_acceptors_;
      }
    }
    if (spare_needed) start_spare_acceptor();
    if (std::optional<std::uint64_t> id = open_connection(fd.get())) {
      serve_connection(std::move(fd), *id);
    }
    std::lock_guard<std::mutex> guard(connections_lock_);
    if (stopping_ || idle_acceptors_ >= SPARE_ACCEPTORS) break;
    ++idle_acceptors_;
    idle = true;
  }
  std::lock_guard<std::mutex> guard(connections_lock_);
  if (idle) --idle_acceptors_;
  --acceptors_;
  connections_ended_.notify_all();
}

// Counted in acceptors_ and idle_acceptors_ by the caller.
void ProxyServer::start_spare_acceptor() {
  try {
    start_detached_thread([this] { accept_loop(); });
  } catch (const std::exception&) {
    // No thread: the caller goes back to accepting after its connection.
    std::lock_guard<std::mutex> guard(connections_lock_);
    --acceptors_;
    --idle_acceptors_;
    connections_ended_.notify_all();
  }
}

std::optional<std::uint64_t> ProxyServer::open_connection(int fd) {
  int one = 1;
  // Heads and the last piece of an answer leave at once.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::lock_guard<std::mutex> guard(connections_lock_);
  if (stopping_) return std::nullopt;
  std::uint64_t id = next_id_++;
  open_.emplace(id, fd);
  ++running_;
  return id;
}

void ProxyServer::serve_connection(UniqueFd fd, std::uint64_t id) {
  try {
    ProxyHandler(fd.get(), book_, timeouts_).run();
  } catch (...) {
    // Any other failure ends just this connection.
  }
  linger_before_close(fd.get());
  std::lock_guard<std::mutex> guard(connections_lock_);
  open_.erase(id);
  fd.reset();  // after leaving `open_`, so a stop never hits a reused number
  --running_;
  connections_ended_.notify_all();
}

}  // namespace lumeway
