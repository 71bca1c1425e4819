// Anonymous compatibility events and the user's consent to keep them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "devices/device.h"
#include "resolver/rendition.h"
#include "store/store.h"
#include "util/json.h"

namespace lumeway {

inline constexpr const char* POLICY_VERSION = "1";
inline constexpr std::size_t MAX_EVENT_ERROR_CHARS = 200;

// Stores the truth of `value` (false for false, null, 0, "", [] and {}) as
// `consent.reports`, with the time and the policy version.
void set_reports_consent(Store& store, const Json& value);

// `text` with the device's name and host (when not empty) replaced by
// "<device>", then web addresses by "<url>", then dotted IPv4 addresses by
// "<ip>".
std::string scrub(std::string_view text, const Device& tv);
std::string scrub_text(std::string_view text, std::string_view device_name,
                       std::string_view device_host);

// The event for one play attempt, built at time `now`.
Json build_event(const Device& tv, const Rendition& variant, bool ok,
                 const std::optional<std::string>& error, std::int64_t now);

// Builds, logs and (with consent) keeps one event; returns it. Errors of the
// reports file are ignored; an error of the state file reaches the caller.
Json record_event(Store& store, const Device& tv, const Rendition& variant, bool ok,
                  const std::optional<std::string>& error = std::nullopt);

}  // namespace lumeway
