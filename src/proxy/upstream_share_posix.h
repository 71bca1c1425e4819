// What the proxy's upstream transfers share on POSIX systems, and the two
// ways a transfer is made: the proxy's own client for direct upstreams,
// libcurl when a proxy server is configured (it knows every kind).
#pragma once

#include <memory>
#include <mutex>

#include "proxy/proxy_upstream.h"
#include "proxy/upstream_connection_posix.h"
#include "proxy/upstream_pool_posix.h"
#include "proxy/upstream_tls_posix.h"

namespace lumeway {

class CurlShare;

class UpstreamShare {
 public:
  // `through_proxy_server`: the environment names a proxy server for web
  // requests, and transfers go through libcurl.
  explicit UpstreamShare(bool through_proxy_server);
  ~UpstreamShare();
  UpstreamShare(const UpstreamShare&) = delete;
  UpstreamShare& operator=(const UpstreamShare&) = delete;

  bool through_proxy_server() const noexcept { return through_proxy_server_; }
  // libcurl's share, made on first use (libcurl is loaded only then); null
  // when it cannot be made.
  CurlShare* curl();
  UpstreamTlsContexts& tls() noexcept { return tls_; }
  UpstreamAddressCache& addresses() noexcept { return addresses_; }
  UpstreamPool& pool() noexcept { return pool_; }

 private:
  bool through_proxy_server_;
  std::once_flag curl_once_;
  std::unique_ptr<CurlShare> curl_;
  UpstreamTlsContexts tls_;
  UpstreamAddressCache addresses_;
  // After the TLS contexts: its connections refer to them.
  UpstreamPool pool_;
};

// `ca_file`: the file SSL_CERT_FILE names, "" for the system's store.
UpstreamResult relay_direct(const UpstreamRequest& request, UpstreamSink& sink,
                            UpstreamShare& share, const std::string& ca_file);
UpstreamResult relay_through_curl(const UpstreamRequest& request, UpstreamSink& sink,
                                  CurlShare* share);

}  // namespace lumeway
