// One connection to an upstream, plain or TLS, on a non-blocking socket:
// the proxy's own client for direct upstreams (no proxy server between).
// Every wait is bounded and asks, every GONE_CHECK_INTERVAL, whether the
// device that wants the bytes is still there.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/unique_fd.h"
#include "proxy/upstream_tls_posix.h"
#include "util/deadline.h"

namespace lumeway {

// Name lookups of upstream hosts, kept for a minute as libcurl does: a TV
// that seeks makes a new request for every seek.
class UpstreamAddressCache {
 public:
  using Addresses = std::vector<sockaddr_storage>;
  // The addresses of `host` at `port`; empty when the name does not resolve.
  Addresses lookup(const std::string& host, int port);

 private:
  struct Entry {
    Addresses addresses;
    SteadyClock::time_point expires;
  };
  std::mutex lock_;
  std::map<std::string, Entry> entries_;
};

enum class UpstreamIo {
  data,         // bytes were read or written
  would_block,  // nothing now; wait and try again
  end,          // the upstream closed the connection in order
  failed,       // a network or TLS failure
};

// True stops a wait: the device went away.
using GoneCheck = std::function<bool()>;

class UpstreamConnection {
 public:
  struct Target {
    std::string host;  // a name or an IP literal, without brackets
    int port = 0;
    bool tls = false;
    // False: addresses of this machine or a private network are not
    // connected to (a redirect from a server outside them).
    bool internal_allowed = true;
  };

  UpstreamConnection() = default;
  ~UpstreamConnection();
  UpstreamConnection(const UpstreamConnection&) = delete;
  UpstreamConnection& operator=(const UpstreamConnection&) = delete;

  // How a connection attempt ended.
  // `refused`: the name resolves only to addresses not allowed.
  enum class Opened { ok, failed, gone, refused };

  // Resolves, connects (each address in turn) and, for TLS, completes the
  // handshake, all within `timeout` seconds.
  Opened open(const Target& target, double timeout, UpstreamAddressCache& addresses,
              UpstreamTlsContexts& tls, const std::string& ca_file, const GoneCheck& gone);

  // Whether the connection that open() made is to such an address.
  bool reached_internal() const noexcept { return internal_; }

  // Writes all of `bytes` within `timeout` seconds; false on failure.
  bool write_all(std::string_view bytes, double timeout, const GoneCheck& gone);

  // Reads what is there now, at most `capacity` bytes, without waiting.
  UpstreamIo read_now(char* into, std::size_t capacity, std::size_t& got);

  // For a connection between answers: true when the upstream has neither
  // closed it nor sent anything since (a TLS session ticket aside).
  bool idle_and_open();

  enum class Waited { ready, silent, gone };
  // Waits until a read may make progress, `timeout` seconds at most.
  Waited wait_readable(double timeout, const GoneCheck& gone);

 private:
  bool connect_one(const sockaddr_storage& address, SteadyClock::time_point deadline,
                   const GoneCheck& gone, bool& was_gone);
  bool handshake(SteadyClock::time_point deadline, const GoneCheck& gone, bool& was_gone);
  // Waits for `events` on the socket until `deadline`.
  Waited wait_for(short events, SteadyClock::time_point deadline, const GoneCheck& gone);

  UniqueFd fd_;
  std::string session_key_;  // declared before ssl_, which refers to it
  UniqueSsl ssl_;
  short want_ = 0;         // what the last TLS call waits for (POLLIN or POLLOUT)
  bool internal_ = false;  // connected to an internal address
};

}  // namespace lumeway
