// The LAN proxy: serves a web video to a device from the host's own address.
#pragma once

#include <string>

namespace lumeway {

// An address of the proxy on the interface that faces `tv_host`, relaying to
// `upstream`. Throws TvError "the video address is not a web address"
// ("bad_request") for a scheme other than http or https.
std::string proxy_url_for(const std::string& upstream, const std::string& tv_host);

// True while a proxied transfer runs or the proxy was active recently.
bool proxy_busy();

}  // namespace lumeway
