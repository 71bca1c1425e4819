// Facts about the system the program runs on, for logs, reports and the
// support text. One source file per system implements them.
#pragma once

#include <ctime>
#include <string>

namespace lumeway {

// "linux", "darwin" or "win32".
const char* os_word() noexcept;

// A line about the system and its version ("Linux 6.1.0 #1 SMP ... x86_64").
std::string os_description();

// The line end of text files people open with this system's tools: "\r\n"
// on Windows, "\n" elsewhere.
const char* text_file_line_end() noexcept;

// `when` in the local time zone.
std::tm local_time(std::time_t when);

// `when` in UTC.
std::tm utc_time(std::time_t when);

}  // namespace lumeway
