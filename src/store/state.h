// "state.json": the installation's small persistent document.
#pragma once

#include <functional>

#include "util/json.h"

namespace lumeway {

// The current document, created (and saved) when missing or unreadable.
// A failure to save reaches the caller.
Json get_state();

// Applies `change` to the current document and saves it; returns the result.
Json update_state(const std::function<void(Json&)>& change);

}  // namespace lumeway
