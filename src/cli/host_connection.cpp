/*
 * Picks the awaited reply out of the bytes buffered so far, checking that each frame is a reply at
 * all.
 */
#include "cli/host_connection.h"

#include "base/channel_frame.h"
#include "cli/frame_reader.h"

namespace lumeway::client {
namespace {

// Replies to other requests skipped while waiting for one, at most.
constexpr int MAX_FOREIGN_REPLIES = 64;

}  // namespace

std::optional<std::string> HostConnection::take_reply(const Json& id, int& foreign) {
  for (;;) {
    std::optional<std::string> body;
    try {
      body = take_frame(buffer_);
    } catch (const FrameTooLarge& e) {
      throw HostError(std::string("lumeway-host sent a ") + e.what());
    }
    if (!body) return std::nullopt;
    Json reply = parse_json_or_discarded(*body);
    // The order matters: value() throws on anything but an object. A missing "ok" reads as null
    // and is refused like a wrong type.
    if (reply.is_discarded() || !reply.is_object() || !reply.value("ok", Json()).is_boolean()) {
      throw HostError("lumeway-host sent something that is not a reply");
    }
    auto it = reply.find("id");
    if (it != reply.end() && *it == id) return body;
    // The count belongs to the caller and runs on across calls, so the 65th foreign reply ends the
    // wait.
    if (++foreign > MAX_FOREIGN_REPLIES) throw HostError("lumeway-host never answered");
  }
}

}  // namespace lumeway::client
