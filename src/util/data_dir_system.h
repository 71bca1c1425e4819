// The system's part of finding the data folder (data_dir_posix.cpp,
// data_dir_win.cpp).
#pragma once

#include <filesystem>
#include <string>

namespace lumeway {

// The folder the system keeps this user's application settings in, without
// the program's own name: XDG_CONFIG_HOME or ~/.config on Linux,
// ~/Library/Application Support on macOS, the roaming AppData folder on
// Windows.
std::filesystem::path system_settings_folder();

// The name of the fallback folder in the temporary directory, one per user
// so that no other account can make it first: "lumeway-<uid>" on POSIX;
// "lumeway" on Windows, whose temporary directory is the user's own.
std::string fallback_folder_name();

// Creates the one folder `dir` (its parent exists) for this user alone.
// False when it could not be made; EEXIST is not a failure.
bool make_private_folder(const std::filesystem::path& dir);

// Why `dir` must not hold this user's files: empty when it may. Refused: not
// a folder, a folder of another user, one that others can write to; when
// `no_link`, a symbolic link as well.
std::string unsafe_folder_reason(const std::filesystem::path& dir, bool no_link);

}  // namespace lumeway
