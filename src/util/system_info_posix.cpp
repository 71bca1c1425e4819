/*
 * Answers from uname and the reentrant time calls, which fill the caller's own struct instead of a
 * shared static one.
 */
#include <sys/utsname.h>

#include "util/system_info.h"

namespace lumeway {

// Chosen at compile time: every build not for Apple says "linux".
const char* os_word() noexcept {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string os_description() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine;
}

const char* text_file_line_end() noexcept { return "\n"; }

std::tm local_time(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return local;
}

std::tm utc_time(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  return utc;
}

}  // namespace lumeway
