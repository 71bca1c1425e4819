/*
 * Finds the user's settings folder from the environment, with the password database and then the
 * temporary folder standing in for a missing HOME.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "util/data_dir_system.h"

namespace lumeway {
namespace {

namespace fs = std::filesystem;

// Unset and empty look alike to the callers, so an empty variable falls through to the next
// choice.
std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

fs::path home_dir() {
  std::string home = env_value("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::temp_directory_path();
}

}  // namespace

fs::path system_settings_folder() {
#if defined(__APPLE__)
  return home_dir() / "Library" / "Application Support";
#else
  std::string xdg = env_value("XDG_CONFIG_HOME");
  return xdg.empty() ? home_dir() / ".config" : fs::path(xdg);
#endif
}

}  // namespace lumeway
