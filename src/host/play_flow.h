// The "cast" request: play the video of a page on the selected device.
#pragma once

#include "devices/device.h"
#include "util/json.h"

namespace lumeway {

// Resolves `msg["url"]`, picks a rendition for `tv`, plays it directly when
// the device prefers that and through the LAN proxy otherwise, and records
// one compatibility event per attempt that reaches the device. A TvError of
// the attempt carries that event as its report.
Json play_request(const Json& msg, Device& tv);

}  // namespace lumeway
