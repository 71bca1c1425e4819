// Placeholders until the resolvers are built.
#include "host/tv_error.h"
#include "video/resolvers.h"
#include "video/variant_choice.h"

namespace lumeway {
ResolvedVideo resolve_video(const std::string&) {
  throw TvError("this site is not supported yet", "unsupported_site");
}
const Variant& pick_variant(const std::vector<Variant>& variants, int) { return variants.front(); }
}  // namespace lumeway
