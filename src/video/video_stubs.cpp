// Placeholders until the video subsystem is built.
#include "host/tv_error.h"
#include "video/lan_proxy.h"
#include "video/resolvers.h"
#include "video/variant_choice.h"

namespace lumeway {

ResolvedVideo resolve_video(const std::string&) {
  throw TvError("this site is not supported yet", "unsupported_site");
}
// The result refers into the caller's vector, so it is valid only while that vector lives
// unchanged; front() on an empty vector is undefined.
const Variant& pick_variant(const std::vector<Variant>& variants, int) { return variants.front(); }
std::string proxy_url_for(const std::string&, const std::string&) {
  throw TvError("the LAN proxy is not available", "bad_request");
}
bool proxy_busy() { return false; }

}  // namespace lumeway
