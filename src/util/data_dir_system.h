// The system's part of finding the data folder (data_dir_posix.cpp,
// data_dir_win.cpp).
#pragma once

#include <filesystem>

namespace lumeway {

// The folder the system keeps this user's application settings in, without
// the program's own name: XDG_CONFIG_HOME or ~/.config on Linux,
// ~/Library/Application Support on macOS, the roaming AppData folder on
// Windows.
std::filesystem::path system_settings_folder();

}  // namespace lumeway
