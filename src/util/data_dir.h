// The per-user data folder that holds every file the host keeps.
#pragma once

#include <filesystem>

namespace lumeway {

// The folder this user's environment names: LUMEWAY_DATA_DIR when set and
// not empty, else the system's per-user folder plus "lumeway". Read once
// where a process starts, and handed down from there.
std::filesystem::path configured_data_folder();

// `wanted`, created when missing (again, should it be deleted while the
// program runs; its last level for this user alone); when it cannot be
// created, the per-user folder in the temporary directory
// (fallback_folder_name(), made 0700). Throws
// std::filesystem::filesystem_error when the fallback fails too, and when the
// folder it would use belongs to another user, can be written by others or
// (the fallback) is a link: the text names the folder and why it is refused.
std::filesystem::path ensure_data_folder(const std::filesystem::path& wanted);

}  // namespace lumeway
