// The device cache (one live object per location) and device selection.
//
// Use:
//  1. The host's main builds one over the real network (real_devices.h) and
//     hands it down; tests build their own with fake searches and factories.
//  2. `list_devices()` runs both searches side by side and returns records.
//  3. `pick_tv(location)` returns the device a request acts on.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devices/device.h"
#include "devices/mdns_search.h"
#include "util/json.h"

namespace lumeway {

struct RegistryDeps {
  std::function<std::vector<std::string>()> ssdp_find;
  std::function<std::vector<CastRecord>()> mdns_find;
  std::function<std::shared_ptr<Device>(const std::string&)> make_dlna;
  std::function<std::shared_ptr<Device>(const std::string&, const std::optional<std::string>&,
                                        const std::optional<std::string>&)>
      make_cast;
};

class DeviceRegistry {
 public:
  explicit DeviceRegistry(RegistryDeps deps);

  std::shared_ptr<Device> tv_at(const std::string& location,
                                const std::optional<std::string>& name = std::nullopt,
                                const std::optional<std::string>& model = std::nullopt);
  // Device records, Cast before DLNA, then by name in code-point order.
  Json list_devices();
  // `location` is the request's member: absent/null/"" selects automatically.
  std::shared_ptr<Device> pick_tv(const Json& location);
  // The cached devices in the order they entered the cache (copied under the lock).
  std::vector<std::shared_ptr<Device>> cached_devices();

 private:
  void remove(const std::string& location);

  RegistryDeps deps_;
  std::mutex tvs_lock_;
  // Insertion-ordered; a removed location created again moves to the end.
  std::vector<std::pair<std::string, std::shared_ptr<Device>>> tvs_;
};

}  // namespace lumeway
