// The resolver registry: page address in, MP4 renditions and a title out.
#pragma once

#include <string>

#include "resolver/rendition.h"

namespace lumeway {

// Fills the resolver registry; call once at start-up before requests are
// read. Later calls, and resolve_video itself, find it filled already.
void register_resolvers();

// Throws CodedError "unsupported_site", "source_error" or "no_video", or a
// network failure without a code.
ResolvedVideo resolve_video(const std::string& page_url);

}  // namespace lumeway
