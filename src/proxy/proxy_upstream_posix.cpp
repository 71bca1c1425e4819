// Which client makes an upstream transfer on POSIX systems, and what the
// transfers of one proxy share.
#include <cstdlib>

#include "net/curl_share.h"
#include "proxy/upstream_share_posix.h"

namespace lumeway {
namespace {

// The variables libcurl takes a proxy server for http and https from.
bool proxy_server_configured() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

UpstreamShare::UpstreamShare(bool through_proxy_server)
    : through_proxy_server_(through_proxy_server) {}

UpstreamShare::~UpstreamShare() = default;

CurlShare* UpstreamShare::curl() {
  std::call_once(curl_once_, [this] {
    try {
      curl_ = std::make_unique<CurlShare>();
    } catch (const std::exception&) {
      // Transfers then make every handshake in full.
    }
  });
  return curl_.get();
}

std::shared_ptr<UpstreamShare> make_upstream_share() {
  return std::make_shared<UpstreamShare>(proxy_server_configured());
}

UpstreamResult relay_upstream(const UpstreamRequest& request, UpstreamSink& sink) {
  std::shared_ptr<UpstreamShare> share = request.share;
  if (!share) share = make_upstream_share();  // nothing shared with other transfers
  if (share->through_proxy_server()) return relay_through_curl(request, sink, share->curl());
  // Read per transfer, as libcurl does: a trust change applies at once.
  const char* ca_file = std::getenv("SSL_CERT_FILE");
  return relay_direct(request, sink, *share, ca_file ? ca_file : "");
}

}  // namespace lumeway
