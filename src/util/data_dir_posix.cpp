/*
 * Supplies the POSIX half of choosing the data folder: where settings live, the fallback's name,
 * creating a folder, and judging by its owner and mode bits whether it may be used.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "util/data_dir_system.h"

namespace lumeway {
namespace {

namespace fs = std::filesystem;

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

std::string fallback_folder_name() { return "lumeway-" + std::to_string(::geteuid()); }

bool make_private_folder(const fs::path& dir) {
  // EEXIST also covers a plain file or a link of that name, so callers must still examine `dir`
  // afterwards.
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

std::string unsafe_folder_reason(const fs::path& dir, bool no_link) {
  struct stat st {};
  // stat follows a link, so the S_ISLNK test below can match only after lstat.
  int rc = no_link ? ::lstat(dir.c_str(), &st) : ::stat(dir.c_str(), &st);
  if (rc != 0) return "it cannot be examined";
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (st.st_uid != ::geteuid()) return "it belongs to another user";
  // Read access for others is tolerated: 0755 passes, while 0775 is refused for its group write
  // bit.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "other users can write to it";
  return {};
}

}  // namespace lumeway
