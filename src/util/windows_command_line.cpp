/*
 * Writes the quoted program, then each argument after a space; append_quoted() leaves an argument
 * bare when nothing in it could split or quote it.
 */
#include "util/windows_command_line.h"

namespace lumeway {
namespace {

void append_quoted(std::string& line, const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += arg;
    return;
  }
  line += '"';
  // Held back until the next character shows how many to write: one backslash before a quote
  // becomes three, one at the end becomes two.
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them.
    line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');  // before the closing quote
  line += '"';
}

}  // namespace

std::string windows_command_line(const std::string& program, const std::vector<std::string>& args) {
  std::string line = "\"" + program + "\"";
  for (const auto& arg : args) {
    line += ' ';
    append_quoted(line, arg);
  }
  return line;
}

}  // namespace lumeway
