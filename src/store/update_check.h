// Whether a newer version of the host is published.
#pragma once

#include "util/json.h"

namespace lumeway {

// The "update" reply: {"ok": true, "current", "latest", "available"}.
Json update_info();

}  // namespace lumeway
