// Turns each request into exactly one reply.
#pragma once

#include "host/host.h"
#include "util/json.h"

namespace lumeway {

// One request object in, one success reply (without `id`) out, or a throw.
Json handle(const Json& msg, Host& host);

// The reply to a failure: ok false, error, code, report when present.
Json error_reply(const std::exception& failure);

// The body of one worker thread: ignores non-objects, replies to the rest.
void worker(Json msg, Host& host);

}  // namespace lumeway
