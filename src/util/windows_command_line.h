// A program and its arguments as one Windows command line, which the
// started program's C runtime splits back into the same argv.
#pragma once

#include <string>
#include <vector>

namespace lumeway {

// UTF-8 in and out. The program is quoted as it is (Windows reads it up to
// the next quote, without escapes, so it must hold none); each argument is
// quoted when empty or holding blanks or quotes, with a backslash doubled
// where a quote follows it.
std::string windows_command_line(const std::string& program, const std::vector<std::string>& args);

}  // namespace lumeway
