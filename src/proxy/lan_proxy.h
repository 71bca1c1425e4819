// The LAN proxy: serves a web video to a device from the host's own address.
//
// `proxy_url_for` registers the video's address under a random key and
// returns an address on a small HTTP/1.1 server bound to the local
// interface that faces the device; the server relays each GET and HEAD of
// the device to the video's address, byte ranges included. `proxy_busy`
// tells whether a device may still need the servers; `idle` whether the proxy
// process, which outlives the hosts that register with it, may end.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/proxy_handler.h"
#include "proxy/proxy_key.h"
#include "proxy/proxy_thread.h"

namespace lumeway {

class ProxyServer;

// After this long without proxy activity the process may end.
inline constexpr double IDLE_EXIT_SECONDS = 90;

// Wall-clock seconds since the epoch, with fraction.
double wall_clock_seconds();

struct LanProxyOptions {
  std::function<double()> clock = wall_clock_seconds;
  double idle_exit_seconds = IDLE_EXIT_SECONDS;
  ProxyTimeouts timeouts;
  double thread_idle_seconds = PROXY_THREAD_IDLE_SECONDS;
  // The first value of `last`; the clock's time at construction when absent.
  std::optional<double> start_time;
};

// The proxy's state: servers by local address, the key table and the
// activity counters, all under `proxy_lock_`.
class LanProxy final : public ProxyBook {
 public:
  explicit LanProxy(LanProxyOptions options = {});
  // Stops every server and joins every thread it started.
  ~LanProxy() override;
  LanProxy(const LanProxy&) = delete;
  LanProxy& operator=(const LanProxy&) = delete;

  std::string url_for(const std::string& upstream, const std::string& tv_host);
  bool busy();
  // No request in progress and idle_exit_seconds since the last activity
  // (or the start), whether or not a server was ever started.
  bool idle();

  // Views for tests.
  int active();
  double last();
  std::size_t server_count();

  std::optional<std::string> begin_request(std::string_view key) override;
  void note_progress() override;
  void end_request(bool known_key) override;
  void note_length(std::string_view upstream, long long length) override;
  // The length an earlier answer for `upstream` told; nullopt when none did.
  std::optional<long long> known_length(std::string_view upstream);
  std::shared_ptr<UpstreamShare> upstream_share() override;

 private:
  LanProxyOptions options_;
  std::mutex proxy_lock_;
  ProxyItems proxy_items_;
  // Before the servers: their connection threads are joined after them.
  ProxyThreads threads_;
  std::map<std::string, std::unique_ptr<ProxyServer>> servers_;
  int active_ = 0;
  double last_;
  // Made on the first relay, so that a host that never proxies never loads
  // libcurl for it.
  std::once_flag share_once_;
  std::shared_ptr<UpstreamShare> share_;
};

// Throws CodedError (bad_request) unless `upstream` is an http or https
// address: the proxy never reads files or other schemes.
void require_web_address(std::string_view upstream);

}  // namespace lumeway
