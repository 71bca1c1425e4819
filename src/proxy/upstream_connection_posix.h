// One connection to an upstream, plain or TLS, on a non-blocking socket:
// the proxy's own client for direct upstreams (no proxy server between).
// Every wait is bounded and asks, every GONE_CHECK_INTERVAL, whether the
// device that wants the bytes is still there.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/unique_fd.h"
#include "proxy/upstream_tls_posix.h"
#include "util/deadline.h"
#include "util/thread.h"

namespace lumeway {

// Name lookups of upstream hosts, kept for a minute as libcurl does: a TV
// that seeks makes a new request for every seek. A lookup runs on a thread of
// its own, so that a name server that never answers holds a request only
// until its deadline; the lookup's answer is still kept when it comes.
class UpstreamAddressCache {
 public:
  using Addresses = std::vector<sockaddr_storage>;
  // Resolves `host` at `port` (blocking); empty when the name does not resolve.
  using Resolve = std::function<Addresses(const std::string& host, int port)>;
  // At most this many names are looked up at once; a request for another
  // name waits (until its deadline) for one of them to end.
  static constexpr std::size_t MAX_LOOKUPS_AT_ONCE = 4;

  // `resolve`: null for the system's resolver (getaddrinfo).
  explicit UpstreamAddressCache(Resolve resolve = nullptr);
  // Waits for the lookups still running (the system's resolver gives up on
  // its own after its time-outs).
  ~UpstreamAddressCache();
  UpstreamAddressCache(const UpstreamAddressCache&) = delete;
  UpstreamAddressCache& operator=(const UpstreamAddressCache&) = delete;

  // The addresses of `host` at `port`; empty when the name does not resolve
  // by `deadline`.
  Addresses lookup(const std::string& host, int port, SteadyClock::time_point deadline);

 private:
  struct Entry {
    Addresses addresses;
    SteadyClock::time_point expires;
  };
  struct Pending {
    bool done = false;
    Addresses addresses;
    Thread thread;
  };
  // Runs on the lookup's thread.
  void resolve_and_publish(const std::string& key, const std::string& host, int port,
                           const std::shared_ptr<Pending>& pending);
  // Joins the threads of lookups that have ended.
  void join_ended();

  Resolve resolve_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;  // by key, while running
  std::vector<Thread> ended_;                                // to be joined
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
    // An origin whose TCP handshake takes at least this long is asked for
    // TLS records of 4 KB. A new connection's first flight from the origin
    // is ten segments (14.5 KB), less than a 16 KB record: the head of the
    // answer would wait a round trip more for the rest of its record.
    // Smaller records cost the origin more writes, which only a near
    // origin's speed would show.
    std::chrono::milliseconds small_records_from{5};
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
  // The TLS part of open() on the connected socket.
  Opened start_tls(const Target& target, UpstreamTlsContexts& tls, const std::string& ca_file,
                   bool small_records, SteadyClock::time_point deadline, const GoneCheck& gone,
                   bool& was_gone);
  // Waits for `events` on the socket until `deadline`.
  Waited wait_for(short events, SteadyClock::time_point deadline, const GoneCheck& gone);

  UniqueFd fd_;
  std::string session_key_;  // declared before ssl_, which refers to it
  UniqueSsl ssl_;
  short want_ = 0;                        // what the last TLS call waits for (POLLIN or POLLOUT)
  bool internal_ = false;                 // connected to an internal address
  SteadyClock::duration connect_time_{};  // of the TCP handshake: one round trip
  bool certificate_refused_ = false;      // by the last handshake
};

}  // namespace lumeway
