// Placeholder until the LAN proxy is built.
#include "host/tv_error.h"
#include "video/lan_proxy.h"

namespace lumeway {
std::string proxy_url_for(const std::string&, const std::string&) {
  throw TvError("the LAN proxy is not available", "bad_request");
}
bool proxy_busy() { return false; }
}  // namespace lumeway
