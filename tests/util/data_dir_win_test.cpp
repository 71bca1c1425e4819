// The data folder's place on Windows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "util/data_dir_system.h"

namespace lumeway {
namespace {

// The roaming AppData folder (%APPDATA%), which follows the user between
// machines, not the local one.
TEST(DataFolder, IsUnderTheRoamingAppDataFolder) {
  const wchar_t* appdata = ::_wgetenv(L"APPDATA");
  ASSERT_NE(appdata, nullptr);
  EXPECT_EQ(system_settings_folder(), std::filesystem::path(appdata));
}

}  // namespace
}  // namespace lumeway
