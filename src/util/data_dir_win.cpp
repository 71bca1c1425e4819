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

}  // namespace lumeway
