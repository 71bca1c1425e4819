#include "util/data_dir.h"

#include <cstdlib>
#include <string>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace lumeway {
namespace {

namespace fs = std::filesystem;

std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

fs::path home_dir() {
#ifdef _WIN32
  std::string profile = env_value("USERPROFILE");
  if (!profile.empty()) return profile;
  return fs::path(env_value("HOMEDRIVE") + env_value("HOMEPATH"));
#else
  std::string home = env_value("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::temp_directory_path();
#endif
}

fs::path base_dir() {
#if defined(_WIN32)
  std::string appdata = env_value("APPDATA");
  return appdata.empty() ? home_dir() : fs::path(appdata);
#elif defined(__APPLE__)
  return home_dir() / "Library" / "Application Support";
#else
  std::string xdg = env_value("XDG_CONFIG_HOME");
  return xdg.empty() ? home_dir() / ".config" : fs::path(xdg);
#endif
}

}  // namespace

fs::path configured_data_folder() {
  std::string override_dir = env_value("LUMEWAY_DATA_DIR");
  if (!override_dir.empty()) return override_dir;
  return base_dir() / "lumeway";
}

fs::path ensure_data_folder(const fs::path& wanted) {
  try {
    fs::path dir = wanted;
    fs::create_directories(dir);
    if (fs::is_directory(dir)) return dir;
  } catch (const fs::filesystem_error&) {
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
  }
  fs::path fallback = fs::temp_directory_path() / "lumeway";
  fs::create_directories(fallback);
  if (!fs::is_directory(fallback)) {
    throw fs::filesystem_error("data folder is not a folder", fallback,
                               std::make_error_code(std::errc::not_a_directory));
  }
  return fallback;
}

}  // namespace lumeway
