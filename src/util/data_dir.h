// The per-user data folder that holds every file the host keeps.
#pragma once

#include <filesystem>

namespace lumeway {

// Finds and creates the data folder anew on each call: LUMEWAY_DATA_DIR when
// set and not empty, else the system's per-user folder plus "lumeway"; the
// temporary folder plus "lumeway" when that cannot be created. Throws
// std::filesystem::filesystem_error only when the fallback fails too.
std::filesystem::path user_data_folder();

}  // namespace lumeway
