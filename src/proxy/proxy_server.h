// One proxy server: a listening socket on one local IPv4 address and a port
// the system picks, an accept thread, and a thread per device connection
// running ProxyHandler, for at most MAX_DEVICE_CONNECTIONS at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "proxy/proxy_handler.h"
#include "proxy/proxy_socket.h"
#include "proxy/proxy_thread.h"
#include "util/thread.h"

namespace lumeway {

struct ConnectionActivity;

// Device connections one server holds at a time; more are closed at once, so
// that no host on the LAN can make the proxy hold threads without limit.
inline constexpr std::size_t MAX_DEVICE_CONNECTIONS = 64;

class ProxyServer {
 public:
  // Binds and starts accepting, serving connections on `threads` (which
  // must outlive the server); throws std::runtime_error when the address
  // cannot be bound.
  ProxyServer(const std::string& address, ProxyBook& book, ProxyThreads& threads,
              ProxyTimeouts timeouts = {});
  // Stops accepting, ends every open connection and waits for their threads.
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void accept_loop();
  // What the server knows of an open connection; `activity` is shared with
  // the thread that serves it.
  struct Open {
    int fd = -1;
    std::string peer;
    std::shared_ptr<ConnectionActivity> activity;
  };

  void start_connection(UniqueSocket fd, const std::string& peer);
  // Under connections_lock_: admits a newcomer from `peer`, closing an idle
  // connection to make room when needed; false when it is refused.
  bool make_room_for(const std::string& peer);
  void serve_connection(UniqueSocket fd, std::uint64_t id,
                        std::shared_ptr<ConnectionActivity> activity);

  ProxyBook& book_;
  ProxyThreads& threads_;
  ProxyTimeouts timeouts_;
  UniqueSocket listener_;
  std::uint16_t port_ = 0;

  // Open connections, so that a stop can end them; never held together
  // with the proxy's own lock.
  std::mutex connections_lock_;
  std::condition_variable connections_ended_;
  std::map<std::uint64_t, Open> open_;  // being closed ones not among them
  std::uint64_t next_id_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;

  Thread accept_thread_;
};

}  // namespace lumeway
