#include "proxy/proxy_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

namespace lumeway {
namespace {

constexpr int LISTEN_BACKLOG = 64;
// After a failed accept (out of descriptors, say), before trying again.
constexpr auto ACCEPT_RETRY_DELAY = std::chrono::milliseconds(100);

std::runtime_error bind_error(const std::string& address, int err) {
  return std::runtime_error("cannot start the LAN proxy on " + address + ": " + std::strerror(err));
}

}  // namespace

ProxyServer::ProxyServer(const std::string& address, ProxyBook& book, ProxyThreads& threads,
                         ProxyTimeouts timeouts)
    : book_(book), threads_(threads), timeouts_(timeouts) {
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
  accept_thread_ = Thread([this] { accept_loop(); });
}

ProxyServer::~ProxyServer() {
  {
    std::lock_guard<std::mutex> guard(connections_lock_);
    stopping_ = true;
    for (const auto& [id, fd] : open_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listener_.get(), SHUT_RDWR);  // wakes the blocked accept
  accept_thread_.join();
  std::unique_lock<std::mutex> lock(connections_lock_);
  connections_ended_.wait(lock, [this] { return running_ == 0; });
}

void ProxyServer::accept_loop() {
  for (;;) {
    UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
      {
        std::lock_guard<std::mutex> guard(connections_lock_);
        if (stopping_) return;
      }
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(ACCEPT_RETRY_DELAY);
      continue;
    }
    start_connection(std::move(fd));
  }
}

void ProxyServer::start_connection(UniqueFd fd) {
  int one = 1;
  // Heads and the last piece of an answer leave at once.
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> guard(connections_lock_);
    if (stopping_ || running_ >= MAX_DEVICE_CONNECTIONS) return;  // closed at once
    id = next_id_++;
    open_.emplace(id, fd.get());
    ++running_;
  }
  auto shared = std::make_shared<UniqueFd>(std::move(fd));
  try {
    threads_.start([this, shared, id] { serve_connection(std::move(*shared), id); });
  } catch (const std::exception&) {
    // No thread for it: drop the connection, keep serving the others.
    std::lock_guard<std::mutex> guard(connections_lock_);
    open_.erase(id);
    --running_;
    shared->reset();
  }
}

void ProxyServer::serve_connection(UniqueFd fd, std::uint64_t id) {
  bool stalled = false;
  try {
    ProxyHandler handler(fd.get(), book_, timeouts_);
    handler.run();
    stalled = handler.stalled();
  } catch (...) {
    // Any other failure ends just this connection.
  }
  if (stalled) {
    reset_on_close(fd.get());
  } else {
    linger_before_close(fd.get());
  }
  std::lock_guard<std::mutex> guard(connections_lock_);
  open_.erase(id);
  fd.reset();  // after leaving `open_`, so a stop never hits a reused number
  --running_;
  connections_ended_.notify_all();
}

}  // namespace lumeway
