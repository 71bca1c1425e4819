// The members of "status" and "control" that say where the video is and how
// loud it plays: the status reply, and the checks of "seek" and "volume"
// values, made before any device hears of them.
#pragma once

#include "devices/device.h"
#include "util/json.h"

namespace lumeway {

// {"ok": true, "tv", "ip", "state", "position", "duration", "volume"}: an
// unknown member is null, and so is the position while the device is stopped
// or holds nothing (renderers keep reporting the last one). The position has
// at most three decimals.
Json status_reply(const Device& tv, const PlaybackStatus& status);

// The request's `position`: seconds, 0 up to (not including)
// MAX_SEEK_SECONDS. MissingMember when absent; CodedError "bad_request" when
// it is not a number in range.
double seek_position(const Json& msg);

// The request's `level`, 0 to 1; the same failures.
double volume_level(const Json& msg);

}  // namespace lumeway
