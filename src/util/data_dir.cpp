/*
 * Chooses the data folder and, as a separate step, makes sure that a usable one exists.
 */
#include "util/data_dir.h"

#include <cstdlib>

#include "util/data_dir_system.h"

namespace lumeway {
namespace fs = std::filesystem;

fs::path configured_data_folder() {
  const char* override_dir = std::getenv("LUMEWAY_DATA_DIR");
  if (override_dir && *override_dir) return override_dir;
  return system_settings_folder() / "lumeway";
}

fs::path ensure_data_folder(const fs::path& wanted) {
  try {
    fs::path dir = wanted;
    fs::create_directories(dir);
    if (fs::is_directory(dir)) return dir;
  } catch (const fs::filesystem_error&) {
  } catch (const std::bad_alloc&) {
    // This handler must stand before the one for std::exception, its base class, which would
    // swallow the error and switch folders.
    throw;
  } catch (const std::exception&) {
  }
  // Reached after a swallowed error or when `wanted` is not a folder; errors from here on reach
  // the caller.
  fs::path fallback = fs::temp_directory_path() / "lumeway";
  fs::create_directories(fallback);
  if (!fs::is_directory(fallback)) {
    throw fs::filesystem_error("data folder is not a folder", fallback,
                               std::make_error_code(std::errc::not_a_directory));
  }
  return fallback;
}

}  // namespace lumeway
