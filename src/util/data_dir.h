// The per-user data folder that holds every file the host keeps.
#pragma once

#include <filesystem>

namespace lumeway {

// The folder this user's environment names: LUMEWAY_DATA_DIR when set and
// not empty, else the system's per-user folder plus "lumeway". Read once
// where a process starts, and handed down from there.
std::filesystem::path configured_data_folder();

// `wanted`, created when missing (again, should it be deleted while the
// program runs); the temporary folder plus "lumeway" when it cannot be
// created. Throws std::filesystem::filesystem_error only when the fallback
// fails too.
std::filesystem::path ensure_data_folder(const std::filesystem::path& wanted);

}  // namespace lumeway
