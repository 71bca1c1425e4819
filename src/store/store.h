// The per-user store as this process is configured to use it: the data
// folder, the maker's service and update addresses, the clock, and what
// keeps this process's state changes in order. Built once where a process
// starts (from the environment) or by a test (directly) and handed to every
// store call; nothing in the store reads the environment itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "net/unique_fd.h"
#include "util/file_io.h"

namespace lumeway {

inline constexpr const char* DEFAULT_SERVER_URL = "https://api.lumeway.app";
inline constexpr const char* DEFAULT_UPDATE_URL = "https://download.lumeway.app/latest.json";

// Wall-clock seconds since the epoch, rounded down.
std::int64_t now_seconds();

struct StoreConfig {
  std::filesystem::path data_folder;  // created on use
  std::string server_url;             // no trailing "/"; empty switches uploads off
  std::string update_url;             // empty switches the update check off
  std::function<std::int64_t()> clock = now_seconds;
};

// LUMEWAY_DATA_DIR (else the system's per-user folder plus "lumeway"),
// LUMEWAY_SERVER and LUMEWAY_UPDATE_URL (each when set, even empty, else the
// default; white space trimmed, the server's trailing "/" removed).
StoreConfig store_config_from_environment();

class Store {
 public:
  explicit Store(StoreConfig config) : config_(std::move(config)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The data folder, created when missing (see ensure_data_folder). Throws
  // std::filesystem::filesystem_error.
  std::filesystem::path folder() const;
  // The folder as configured, not looked at.
  const std::filesystem::path& data_folder() const { return config_.data_folder; }

  const std::string& server_url() const { return config_.server_url; }
  const std::string& update_url() const { return config_.update_url; }
  std::int64_t now() const { return config_.clock(); }

  // What a state operation holds, however deeply nested on one thread: the
  // re-entrant lock, and at the outermost level a lock on the data folder
  // so that two host processes never lose each other's change.
  struct StateGuard {
    std::recursive_mutex lock;
    int depth = 0;  // the rest is guarded by `lock`
    UniqueFd folder;
    std::optional<FlockGuard> flock;
  };
  StateGuard& state_guard() { return state_guard_; }

 private:
  StoreConfig config_;
  StateGuard state_guard_;
};

}  // namespace lumeway
