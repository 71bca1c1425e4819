// The plain-text support report.
#pragma once

#include <string>

namespace lumeway {

std::string diagnostics_text();

}  // namespace lumeway
