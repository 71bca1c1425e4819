#include <windows.h>
// windows.h first: the shell's headers need its types.
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "util/data_dir_system.h"

namespace lumeway {

namespace fs = std::filesystem;

fs::path system_settings_folder() {
  // %APPDATA%, asked of the shell, which knows it even where the variable is
  // missing or stale; the variable and then the profile otherwise.
  PWSTR found = nullptr;
  if (::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &found) == S_OK) {
    std::unique_ptr<wchar_t, decltype(&::CoTaskMemFree)> owned(found, &::CoTaskMemFree);
    return fs::path(owned.get());
  }
  ::CoTaskMemFree(found);
  if (const wchar_t* appdata = ::_wgetenv(L"APPDATA"); appdata && *appdata) return appdata;
  if (const wchar_t* profile = ::_wgetenv(L"USERPROFILE"); profile && *profile) return profile;
  return fs::temp_directory_path();
}

std::string fallback_folder_name() { return "lumeway"; }

bool make_private_folder(const fs::path& dir) {
  // The user's own folders pass their access (this user alone) on to it.
  return ::CreateDirectoryW(dir.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

std::string unsafe_folder_reason(const fs::path& dir, bool no_link) {
  DWORD attributes = ::GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return "it cannot be examined";
  if (no_link && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return "it is a link";
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return "it is not a folder";
  return {};
}

}  // namespace lumeway
