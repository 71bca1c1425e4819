// The plain-text support report.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/device.h"
#include "store/store.h"
#include "util/json.h"

namespace lumeway {

inline constexpr std::size_t DIAGNOSTICS_LOG_LINES = 40;

// Version, system, installation, reports choice, the devices this process
// met and the tail of the log, joined by "\n" with no final "\n". Reads the
// state (which may create it); an error of the state file reaches the caller.
std::string diagnostics_text(Store& store, const std::vector<std::shared_ptr<Device>>& devices);

// The same text from its parts: `log_text` is the log file's content, or
// nullopt when it cannot be read.
std::string build_diagnostics_text(const Json& state,
                                   const std::vector<std::shared_ptr<Device>>& devices,
                                   const std::optional<std::string>& log_text);

// The last `count` lines of a text, without their line ends.
std::vector<std::string> last_lines(std::string_view text, std::size_t count);

}  // namespace lumeway
