// Linux and macOS: one manifest file per browser, in the folder where that
// browser looks for this user's native-messaging hosts (the same folders as
// scripts/install.sh without --system).
#include <system_error>

#include "cli/registration.h"
#include "util/file_io.h"

namespace lumeway::client {
namespace {

namespace fs = std::filesystem;

struct BrowserFolder {
  const char* browser;
  const char* folder;  // under the settings folder
};

#if defined(__APPLE__)
// Under ~/Library/Application Support; Brave reads Google Chrome's folder.
const BrowserFolder FOLDERS[] = {
    {"Google Chrome and Brave", "Google/Chrome/NativeMessagingHosts"},
    {"Chromium", "Chromium/NativeMessagingHosts"},
    {"Microsoft Edge", "Microsoft Edge/NativeMessagingHosts"},
};
#else
// Under $XDG_CONFIG_HOME or ~/.config.
const BrowserFolder FOLDERS[] = {
    {"Chromium", "chromium/NativeMessagingHosts"},
    {"Google Chrome", "google-chrome/NativeMessagingHosts"},
    {"Brave", "BraveSoftware/Brave-Browser/NativeMessagingHosts"},
    {"Microsoft Edge", "microsoft-edge/NativeMessagingHosts"},
};
#endif

// Removes the folders of `relative` under `base` that are empty, deepest
// first, so that no browser's folder made only for the manifest is left.
void remove_empty_folders(const fs::path& base, fs::path relative) {
  std::error_code ec;
  for (; !relative.empty(); relative = relative.parent_path()) {
    fs::path dir = base / relative;
    if (!fs::is_empty(dir, ec) || ec || !fs::remove(dir, ec)) return;
  }
}

// A relative folder would be wherever the program runs.
void require_settings_folder(const Registration& registration) {
  if (!registration.settings_folder.is_absolute()) {
    throw RegistrationError("no settings folder of this user to register the host in");
  }
}

}  // namespace

std::vector<std::string> install_registration(const Registration& registration) {
  require_settings_folder(registration);
  std::string text = manifest_text(utf8_of(registration.host_binary), registration.extension_ids);
  std::vector<std::string> done;
  for (const auto& [browser, folder] : FOLDERS) {
    fs::path dir = registration.settings_folder / folder;
    fs::path file = dir / MANIFEST_FILE_NAME;
    try {
      fs::create_directories(dir);
      replace_file_atomically(dir / (std::string(MANIFEST_FILE_NAME) + ".tmp"), file, text, 0644);
    } catch (const std::system_error& e) {
      throw RegistrationError("cannot write " + file.string() + ": " + e.code().message());
    }
    done.push_back("registered " + std::string(NATIVE_HOST_NAME) + " for " + browser + ": " +
                   file.string());
  }
  return done;
}

std::vector<std::string> uninstall_registration(const Registration& registration) {
  require_settings_folder(registration);
  const std::string ours = utf8_of(registration.host_binary);
  std::vector<std::string> done;
  for (const auto& [browser, folder] : FOLDERS) {
    fs::path file = registration.settings_folder / folder / MANIFEST_FILE_NAME;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    std::string named = manifest_file_host_path(file);
    if (named != ours) {
      done.push_back("left " + file.string() +
                     (named.empty() ? ": not a manifest of this host"
                                    : ": it registers another install, " + named));
      continue;
    }
    if (!fs::remove(file, ec) && ec) {
      throw RegistrationError("cannot remove " + file.string() + ": " + ec.message());
    }
    remove_empty_folders(registration.settings_folder, folder);
    done.push_back("removed " + file.string() + " (" + browser + ")");
  }
  return done;
}

}  // namespace lumeway::client
