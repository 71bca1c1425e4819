#include "proxy/lan_proxy.h"

#include <chrono>
#include <exception>

#include "base/coded_error.h"
#include "proxy/proxy_local_address.h"
#include "proxy/proxy_server.h"
#include "util/url_parts.h"

namespace lumeway {

double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

LanProxy::LanProxy(LanProxyOptions options)
    : options_(std::move(options)),
      threads_(options_.thread_idle_seconds),
      last_(options_.start_time.value_or(options_.clock())) {}

LanProxy::~LanProxy() {
  std::map<std::string, std::unique_ptr<ProxyServer>> servers;
  {
    std::lock_guard<std::mutex> guard(proxy_lock_);
    servers.swap(servers_);
  }
  // Outside the lock: ending connections reports to end_request().
  servers.clear();
}

void require_web_address(std::string_view upstream) {
  if (!is_web_url(upstream)) {
    throw CodedError("the video address is not a web address", ErrorCode::bad_request);
  }
}

std::string LanProxy::url_for(const std::string& upstream, const std::string& tv_host) {
  require_web_address(upstream);
  // Looked up before the lock is taken, since resolving a name can block; a failure here leaves no
  // state behind.
  std::string local = local_address_facing(tv_host);
  std::string key;
  std::uint16_t port;
  {
    std::lock_guard<std::mutex> guard(proxy_lock_);
    auto& server = servers_[local];
    if (!server) {
      try {
        server = std::make_unique<ProxyServer>(local, *this, threads_, options_.timeouts);
      } catch (...) {
        // operator[] has already inserted a null entry. Left in place, it would make servers_
        // non-empty and let busy() report true with no server running.
        servers_.erase(local);
        throw;
      }
    }
    // find() returns the oldest match, so a repeated key would lead to another video.
    do {
      key = new_proxy_key();
    } while (proxy_items_.contains(key));
    proxy_items_.add(key, upstream);
    port = server->port();
  }
  return "http://" + local + ":" + std::to_string(port) + "/" + key + ".mp4";
}

bool LanProxy::busy() {
  std::lock_guard<std::mutex> guard(proxy_lock_);
  if (servers_.empty()) return false;
  // With a server present this is the exact opposite of idle(): at a limit of 90, 89 seconds of
  // quiet is busy and 90 is idle.
  return active_ > 0 || options_.clock() - last_ < options_.idle_exit_seconds;
}

bool LanProxy::idle() {
  std::lock_guard<std::mutex> guard(proxy_lock_);
  return active_ == 0 && options_.clock() - last_ >= options_.idle_exit_seconds;
}

int LanProxy::active() {
  std::lock_guard<std::mutex> guard(proxy_lock_);
  return active_;
}

double LanProxy::last() {
  std::lock_guard<std::mutex> guard(proxy_lock_);
  return last_;
}

std::size_t LanProxy::server_count() {
  std::lock_guard<std::mutex> guard(proxy_lock_);
  return servers_.size();
}

std::optional<std::string> LanProxy::begin_request(std::string_view key) {
  std::lock_guard<std::mutex> guard(proxy_lock_);
  // Counted even when the key is unknown, so end_request() must follow in that case too.
  ++active_;
  return proxy_items_.find(key);
}

void LanProxy::note_progress() {
  std::lock_guard<std::mutex> guard(proxy_lock_);
  last_ = options_.clock();
}

void LanProxy::end_request(bool known_key) {
  std::lock_guard<std::mutex> guard(proxy_lock_);
  --active_;
  if (known_key) last_ = options_.clock();
}

void LanProxy::note_length(std::string_view upstream, long long length) {
  std::lock_guard<std::mutex> guard(proxy_lock_);
  proxy_items_.set_length(upstream, length);
}

std::optional<long long> LanProxy::known_length(std::string_view upstream) {
  std::lock_guard<std::mutex> guard(proxy_lock_);
  return proxy_items_.length_of(upstream);
}

std::shared_ptr<UpstreamShare> LanProxy::upstream_share() {
  std::call_once(share_once_, [this] {
    try {
      // A failure is swallowed inside call_once, which then counts as done: share_ stays null and
      // no later call tries again.
      share_ = make_upstream_share();
    } catch (const std::exception&) {
      // Transfers then make every handshake in full.
    }
  });
  return share_;
}

}  // namespace lumeway
