#include "proxy/proxy_server.h"

#include <memory>
#include <stdexcept>
#include <thread>

namespace lumeway {
namespace {

constexpr int LISTEN_BACKLOG = 64;
// After a failed accept (out of descriptors, say), before trying again.
constexpr auto ACCEPT_RETRY_DELAY = std::chrono::milliseconds(100);

}  // namespace

ProxyServer::ProxyServer(const std::string& address, ProxyBook& book, ProxyThreads& threads,
                         ProxyTimeouts timeouts)
    : book_(book), threads_(threads), timeouts_(timeouts) {
  try {
    TcpListener listener = listen_tcp(address, LISTEN_BACKLOG);
    listener_ = std::move(listener.socket);
    port_ = listener.port;
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("cannot start the LAN proxy on " + address + ": " + e.what());
  }
  accept_thread_ = Thread([this] { accept_loop(); });
}

ProxyServer::~ProxyServer() {
  {
    std::lock_guard<std::mutex> guard(connections_lock_);
    stopping_ = true;
    for (const auto& [id, fd] : open_) shutdown_socket(fd);
  }
  shutdown_socket(listener_.get());  // wakes the blocked accept
  accept_thread_.join();
  std::unique_lock<std::mutex> lock(connections_lock_);
  connections_ended_.wait(lock, [this] { return running_ == 0; });
}

void ProxyServer::accept_loop() {
  for (;;) {
    Accepted accepted = accept_tcp(listener_.get());
    if (!accepted.socket) {
      {
        std::lock_guard<std::mutex> guard(connections_lock_);
        if (stopping_) return;
      }
      if (accepted.pause) std::this_thread::sleep_for(ACCEPT_RETRY_DELAY);
      continue;
    }
    start_connection(std::move(accepted.socket));
  }
}

void ProxyServer::start_connection(UniqueSocket fd) {
  // Heads and the last piece of an answer leave at once.
  set_no_delay(fd.get());
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> guard(connections_lock_);
    if (stopping_ || running_ >= MAX_DEVICE_CONNECTIONS) return;  // closed at once
    id = next_id_++;
    open_.emplace(id, fd.get());
    ++running_;
  }
  auto shared = std::make_shared<UniqueSocket>(std::move(fd));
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

void ProxyServer::serve_connection(UniqueSocket fd, std::uint64_t id) {
  bool stalled = false;
  bool served = false;
  try {
    ProxyHandler handler(fd.get(), book_, timeouts_);
    handler.run();
    stalled = handler.stalled();
    served = handler.served();
  } catch (...) {
    // Any other failure ends just this connection.
  }
  // A response counts as ended when its last byte is handed to the system,
  // but a device with large buffers may still be taking the last megabytes
  // of it for a long while: its connection closing is activity too, so the
  // idle time runs from there. (Connections that asked for no video, such
  // as a stranger's junk, renew nothing.)
  if (served) book_.note_progress();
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
