// The resolver registry: page address in, MP4 renditions and a title out.
#pragma once

#include <string>

#include "video/variant.h"

namespace lumeway {

// Throws TvError "unsupported_site", "source_error" or "no_video", or a
// network failure without a code.
ResolvedVideo resolve_video(const std::string& page_url);

}  // namespace lumeway
