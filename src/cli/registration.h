// Registering lumeway-host with this user's browsers (`lumeway-cli install`)
// and taking the registration back (`lumeway-cli uninstall`).
//
// A browser finds the host through a manifest named after it: in a
// per-browser folder on Linux and macOS, through a registry key whose default
// value is the manifest's full path on Windows. The manifest's text is shared
// (registration.cpp); where it goes is one file per system
// (registration_posix.cpp, registration_win.cpp).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lumeway::client {

inline constexpr std::string_view NATIVE_HOST_NAME = "com.lumeway.host";
inline constexpr std::string_view MANIFEST_FILE_NAME = "com.lumeway.host.json";
// The development extension in tests/browser/extension.
inline constexpr std::string_view DEFAULT_EXTENSION_ID = "jhkocpapehilhcgoboackiapdkkgpodn";
// A manifest longer than this is none of ours.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 64 * 1024;

class RegistrationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 32 letters a to p: the hex of a key's hash written with a..p for 0..f.
bool is_extension_id(std::string_view id);

// The manifest as browsers read it (the same text scripts/install.sh
// writes): `host_path` as "path", each id as a "chrome-extension://<id>/"
// origin. `host_path` is UTF-8.
std::string manifest_text(const std::string& host_path,
                          const std::vector<std::string>& extension_ids);

// The "path" of a manifest of this host, UTF-8; empty when the text is not
// a JSON manifest named NATIVE_HOST_NAME.
std::string manifest_host_path(std::string_view text);

// The "path" of the manifest file `file` as manifest_host_path reads it;
// empty when the file is missing, too long or not such a manifest.
std::string manifest_file_host_path(const std::filesystem::path& file);

// UTF-8 to and from the system's path form.
std::filesystem::path path_from_utf8(const std::string& text);
std::string utf8_of(const std::filesystem::path& path);

struct Registration {
  std::filesystem::path host_binary;       // absolute
  std::vector<std::string> extension_ids;  // install only; checked ids
  std::filesystem::path settings_folder;   // POSIX: where the browsers keep per-user settings
};

// Writes the manifest and registers it with every supported browser of this
// user, replacing an earlier registration of the host. Returns one line per
// thing done, for the user. Throws RegistrationError.
std::vector<std::string> install_registration(const Registration& registration);

// Takes back what install_registration wrote for the same host binary:
// a registration that names another install of the host is left alone (and
// said so). Returns one line per thing done. Throws RegistrationError.
std::vector<std::string> uninstall_registration(const Registration& registration);

}  // namespace lumeway::client
