// Human-readable forms of the host's replies for lumeway-cli.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/json.h"

namespace lumeway::client {

// Text from the host (device names, log lines) made safe for a terminal:
// control characters become '?', so a name on the LAN cannot send escape
// sequences. Line ends stay when keep_newlines; tabs become spaces.
std::string terminal_safe(std::string_view text, bool keep_newlines = false);

// Columns a UTF-8 text takes on a terminal: one per character, two for the
// wide East Asian characters and emoji.
std::size_t display_width(std::string_view utf8);

// The "devices" list as an aligned table with a header line.
std::string device_table(const Json& devices);

// The text printed for a success reply of `command` (ends with a newline).
std::string success_text(const std::string& command, const Json& request, const Json& reply);

// "<error> (code: <code>)" for an error reply; "none" for a null code.
std::string error_text(const Json& reply);

}  // namespace lumeway::client
