/*
 * Finds devices on the network and keeps one shared object per location. A listing runs the DLNA
 * and Cast searches side by side, puts what they find into the cache and returns sorted JSON
 * records; choosing a device uses a given location directly or takes one from a fresh listing. Two
 * locks are involved: a member lock for the cache and a local one for the records of a single
 * listing.
 */
#include "devices/registry.h"

#include <algorithm>

#include "base/coded_error.h"
#include "base/log.h"
#include "devices/ssdp_search.h"
#include "util/thread.h"

namespace lumeway {

DeviceRegistry::DeviceRegistry(RegistryDeps deps) : deps_(std::move(deps)) {}

// The name and model reach only a newly made Cast object; a cached device is returned as it is,
// even if they differ now. Since the lock is held during creation, a slow factory delays other
// cache users, and a factory must not call back into this registry.
std::shared_ptr<Device> DeviceRegistry::tv_at(const std::string& location,
                                              const std::optional<std::string>& name,
                                              const std::optional<std::string>& model) {
  // Held through creation so one location never gets two objects.
  std::lock_guard<std::mutex> guard(tvs_lock_);
  for (const auto& [key, device] : tvs_) {
    if (key == location) return device;
  }
  std::shared_ptr<Device> device = location.starts_with("cast://")
                                       ? deps_.make_cast(location, name, model)
                                       : deps_.make_dlna(location);
  // Thrown before the insert, so a failed creation leaves no entry and the next call tries again.
  if (!device) throw std::runtime_error("no device object for " + location);
  tvs_.emplace_back(location, device);
  return device;
}

void DeviceRegistry::remove(const std::string& location) {
  std::lock_guard<std::mutex> guard(tvs_lock_);
  std::erase_if(tvs_, [&](const auto& entry) { return entry.first == location; });
}

// Returns a copy so callers can use the devices without holding the lock. The shared pointers keep
// a device alive even if it is removed meanwhile.
std::vector<std::shared_ptr<Device>> DeviceRegistry::cached_devices() {
  std::lock_guard<std::mutex> guard(tvs_lock_);
  std::vector<std::shared_ptr<Device>> copy;
  copy.reserve(tvs_.size());
  for (const auto& entry : tvs_) copy.push_back(entry.second);
  return copy;
}

Json DeviceRegistry::list_devices() {
  std::vector<Json> records;
  std::mutex records_lock;

  auto dlna_search = [&] {
    std::vector<std::string> addresses;
    try {
      addresses = deps_.ssdp_find();
    } catch (const std::exception&) {
      return;  // no DLNA records; the caller is not told
    }
    for (const auto& address : addresses) {
      // The try is inside the loop, so one unreachable renderer is logged and skipped while the
      // others are still listed.
      try {
        auto tv = tv_at(address);
        Json record = Json::object();
        record["location"] = address;
        record["name"] = tv->name();
        record["ip"] = tv->host();
        record["kind"] = "DLNA";
        record["video"] = true;
        // Taken only for the push, after tv_at has returned, so the two locks are never held
        // together and slow device creation doesn't block the other search.
        std::lock_guard<std::mutex> guard(records_lock);
        records.push_back(std::move(record));
      } catch (const std::exception& e) {
        log("skip", address, e);
      }
    }
  };

  auto cast_search = [&] {
    // Here the try surrounds the loop: an exception ends the Cast part, but records already added
    // stay in the list.
    try {
      for (const auto& found : deps_.mdns_find()) {
        tv_at(found.location, found.name, found.model);
        Json record = Json::object();
        record["location"] = found.location;
        record["name"] = found.name;
        record["ip"] = found.ip;
        record["model"] = found.model;
        // Null keeps "unknown" distinct from false, which matters when a device is picked.
        record["video"] = found.video ? Json(*found.video) : Json(nullptr);
        record["kind"] = "Cast";
        std::lock_guard<std::mutex> guard(records_lock);
        records.push_back(std::move(record));
      }
    } catch (const std::exception& e) {
      log("cast discovery failed:", e);
    }
  };

  {
    // The inner block ends both Thread objects before the sort, which reads the records without
    // the lock and so needs the searches finished.
    Thread dlna(dlna_search);
    Thread cast(cast_search);
  }

  // The searches add records in varying order, so sorting makes the list steady: "Cast" before
  // "DLNA", then by name.
  std::stable_sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
    const auto& ka = a["kind"].get_ref<const std::string&>();
    const auto& kb = b["kind"].get_ref<const std::string&>();
    if (ka != kb) return ka < kb;
    // std::string compares bytes; UTF-8 byte order is code-point order.
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  Json list = Json::array();
  for (auto& r : records) list.push_back(std::move(r));
  return list;
}

std::shared_ptr<Device> DeviceRegistry::pick_tv(const Json& location) {
  // An empty string is treated like null and leads to a search; only a non-empty one names a
  // device directly.
  if (location.is_string() && !location.get_ref<const std::string&>().empty()) {
    const auto& where = location.get_ref<const std::string&>();
    try {
      return tv_at(where);
    } catch (const std::exception&) {
      remove(where);
      throw CodedError("cannot reach the selected TV (is it on and in the same network?)",
                       ErrorCode::device_unreachable);
    }
  }
  if (!location.is_null() && !location.is_string()) {
    throw CodedError("'location' must be a text", ErrorCode::bad_request);
  }
  Json found = list_devices();
  if (found.empty())
    throw CodedError("no TV / DLNA renderer found in this network", ErrorCode::no_device);
  // An audio-only receiver is taken only when nothing else answered.
  const Json* chosen = &found[0];
  // Unknown video is acceptable, only false is passed over. With a Cast speaker (false) sorted
  // before a DLNA TV (true), the TV is chosen.
  for (const Json& record : found) {
    if (record.value("video", Json(nullptr)) != Json(false)) {
      chosen = &record;
      break;
    }
  }
  // The listing has just cached this location, so this normally returns that object and creates
  // one only if it was removed in between.
  return tv_at((*chosen)["location"].get<std::string>());
}

}  // namespace lumeway
