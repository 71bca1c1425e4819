#include "proxy/proxy_server.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "proxy/proxy_admission.h"

namespace lumeway {

// Whether a connection is answering a request, idle since when, or being
// closed to make room (then it takes no further request).
struct ConnectionActivity {
  using Clock = std::chrono::steady_clock;
  static constexpr int IDLE = 0;
  static constexpr int RESPONDING = 1;
  static constexpr int CLOSING = 2;
  std::atomic<int> phase{IDLE};
  std::atomic<Clock::rep> idle_since{Clock::now().time_since_epoch().count()};
};

namespace {

constexpr int LISTEN_BACKLOG = 64;

// The proxy's book as one connection sees it: each request also marks the
// connection as responding until its end.
class ConnectionBook final : public ProxyBook {
 public:
  ConnectionBook(ProxyBook& book, ConnectionActivity& activity)
      : book_(book), activity_(activity) {}

  std::optional<std::string> begin_request(std::string_view key) override {
    int idle = ConnectionActivity::IDLE;
    // Being closed: the request finds nothing (its answer has nowhere to go).
    if (!activity_.phase.compare_exchange_strong(idle, ConnectionActivity::RESPONDING)) {
      return book_.begin_request("");
    }
    return book_.begin_request(key);
  }
  void note_progress() override { book_.note_progress(); }
  void end_request(bool known_key) override {
    book_.end_request(known_key);
    activity_.idle_since = ConnectionActivity::Clock::now().time_since_epoch().count();
    int responding = ConnectionActivity::RESPONDING;
    activity_.phase.compare_exchange_strong(responding, ConnectionActivity::IDLE);
  }
  void note_length(std::string_view upstream, long long length) override {
    book_.note_length(upstream, length);
  }
  std::shared_ptr<UpstreamShare> upstream_share() override { return book_.upstream_share(); }

 private:
  ProxyBook& book_;
  ConnectionActivity& activity_;
};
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
    for (const auto& [id, open] : open_) shutdown_socket(open.fd);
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
    start_connection(std::move(accepted.socket), accepted.peer);
  }
}

bool ProxyServer::make_room_for(const std::string& peer) {
  std::vector<OpenConnection> connections;
  connections.reserve(open_.size());
  for (const auto& [id, open] : open_) {
    int phase = open.activity->phase.load();
    connections.push_back({id, open.peer, phase != ConnectionActivity::IDLE,
                           ConnectionActivity::Clock::time_point(
                               ConnectionActivity::Clock::duration(open.activity->idle_since))});
  }
  Admission admission =
      admit_connection(connections, peer, MAX_CONNECTIONS_PER_ADDRESS, MAX_DEVICE_CONNECTIONS);
  if (!admission.admit) return false;
  if (!admission.close) return true;
  auto victim = open_.find(*admission.close);
  int idle = ConnectionActivity::IDLE;
  // It may have begun a request meanwhile: then it stays, and the newcomer
  // is refused.
  if (!victim->second.activity->phase.compare_exchange_strong(idle, ConnectionActivity::CLOSING)) {
    return false;
  }
  shutdown_socket(victim->second.fd);  // its thread ends and closes it
  open_.erase(victim);
  return true;
}

void ProxyServer::start_connection(UniqueSocket fd, const std::string& peer) {
  // Heads and the last piece of an answer leave at once.
  set_no_delay(fd.get());
  std::uint64_t id;
  auto activity = std::make_shared<ConnectionActivity>();
  {
    std::lock_guard<std::mutex> guard(connections_lock_);
    // Connections being closed still hold a thread for a moment: a bound.
    if (stopping_ || running_ >= 2 * MAX_DEVICE_CONNECTIONS || !make_room_for(peer)) return;
    id = next_id_++;
    open_.emplace(id, Open{fd.get(), peer, activity});
    ++running_;
  }
  auto shared = std::make_shared<UniqueSocket>(std::move(fd));
  try {
    threads_.start(
        [this, shared, id, activity] { serve_connection(std::move(*shared), id, activity); });
  } catch (const std::exception&) {
    // No thread for it: drop the connection, keep serving the others.
    std::lock_guard<std::mutex> guard(connections_lock_);
    open_.erase(id);
    --running_;
    shared->reset();
  }
}

void ProxyServer::serve_connection(UniqueSocket fd, std::uint64_t id,
                                   std::shared_ptr<ConnectionActivity> activity) {
  bool stalled = false;
  bool served = false;
  try {
    ConnectionBook book(book_, *activity);
    ProxyHandler handler(fd.get(), book, timeouts_);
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
