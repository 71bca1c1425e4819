// Turns each request into exactly one reply.
#pragma once

#include "devices/registry.h"
#include "util/json.h"

namespace lumeway {

// One request object in, one success reply (without `id`) out, or a throw.
Json handle(const Json& msg, DeviceRegistry& registry);

// The reply to a failure: ok false, error, code, report when present.
Json error_reply(const std::exception& failure);

// The body of one worker thread: ignores non-objects, replies to the rest.
void worker(Json msg, DeviceRegistry& registry);

}  // namespace lumeway
