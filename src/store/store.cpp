/*
 * Turns the environment into a StoreConfig and leaves the data folder uncreated until
 * Store::folder() is called.
 */
#include "store/store.h"

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "util/ascii.h"
#include "util/data_dir.h"

namespace lumeway {
namespace {

// The variable's value when set (even empty), else `fallback`.
std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

}  // namespace

std::int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

StoreConfig store_config_from_environment() {
  StoreConfig config;
  config.data_folder = configured_data_folder();
  config.server_url = env_or("LUMEWAY_SERVER", DEFAULT_SERVER_URL);
  // Loops because several slashes may end the value: "host//" becomes "host", and "/" alone
  // becomes empty.
  while (!config.server_url.empty() && config.server_url.back() == '/') {
    config.server_url.pop_back();
  }
  config.update_url =
      std::string(trim_ascii_space(env_or("LUMEWAY_UPDATE_URL", DEFAULT_UPDATE_URL)));
  return config;
}

// Checked anew on each call, so a folder deleted meanwhile is made again, and the result can be
// the fallback instead of the configured path.
std::filesystem::path Store::folder() const { return ensure_data_folder(config_.data_folder); }

}  // namespace lumeway
