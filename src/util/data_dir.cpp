#include "util/data_dir.h"

#include <cstdlib>
#include <string>

#include "util/data_dir_system.h"

namespace lumeway {
namespace fs = std::filesystem;

namespace {

// Creates `dir` when missing: the folders above it as the user's umask has
// it, the last one for this user alone. False when it is still no folder.
bool make_folder(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) fs::create_directories(parent, ec);
  make_private_folder(dir);
  return fs::is_directory(dir, ec);
}

[[noreturn]] void refuse(const fs::path& dir, const std::string& why) {
  throw fs::filesystem_error("the data folder " + dir.string() + " is refused: " + why, dir,
                             std::make_error_code(std::errc::permission_denied));
}

}  // namespace

fs::path configured_data_folder() {
  // A relative folder would name another place in the helper processes,
  // which work in the root folder: only a full path counts.
  const char* override_dir = std::getenv("LUMEWAY_DATA_DIR");
  if (override_dir && *override_dir && fs::path(override_dir).is_absolute()) return override_dir;
  return system_settings_folder() / "lumeway";
}

fs::path ensure_data_folder(const fs::path& wanted) {
  bool made = false;
  try {
    made = make_folder(wanted);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
  }
  if (made) {
    // A folder another account can reach would let it answer for our proxy
    // and rewrite our state: it is never used, whoever made it.
    if (std::string why = unsafe_folder_reason(wanted, false); !why.empty()) refuse(wanted, why);
    return wanted;
  }
  fs::path fallback = fs::temp_directory_path() / fallback_folder_name();
  if (!make_private_folder(fallback)) {
    throw fs::filesystem_error("cannot create the data folder", fallback,
                               std::make_error_code(std::errc::not_a_directory));
  }
  if (std::string why = unsafe_folder_reason(fallback, true); !why.empty()) refuse(fallback, why);
  return fallback;
}

}  // namespace lumeway
