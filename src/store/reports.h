// Anonymous compatibility events and the user's consent to keep them.
#pragma once

#include <optional>
#include <string>

#include "devices/device.h"
#include "util/json.h"
#include "video/variant.h"

namespace lumeway {

void set_reports_consent(const Json& value);

// Builds, logs and (with consent) keeps one event; returns it.
Json record_event(const Device& tv, const Variant& variant, bool ok,
                  const std::optional<std::string>& error = std::nullopt);

}  // namespace lumeway
