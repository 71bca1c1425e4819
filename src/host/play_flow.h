// The "cast" request: play the video of a page on the selected device.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "devices/device.h"
#include "proxy/proxy_client.h"
#include "resolver/rendition.h"
#include "util/json.h"

namespace lumeway {

// What the flow calls; the host binds the real subsystems (host.h), tests
// fake them.
struct PlayDeps {
  std::function<ResolvedVideo(const std::string&)> resolve_video;
  std::function<Rendition(const std::vector<Rendition>&, int)> pick_rendition;
  std::function<ProxyAddress(const std::string&, const std::string&)> proxy_url_for;
  std::function<Json(const Device&, const Rendition&, bool, const std::optional<std::string>&)>
      record_event;
};

// Resolves `msg["url"]`, picks a rendition for `tv`, plays it directly when
// the device prefers that and through the LAN proxy otherwise, and records
// one compatibility event per attempt that reaches the device. A CodedError of
// the attempt carries that event as its report.
Json play_request(const Json& msg, Device& tv, const PlayDeps& deps);

}  // namespace lumeway
