/*
 * Fills the registry's dependencies with functions that work on the real network: each lambda
 * captures nothing and only forwards its arguments to a search or a device maker, so the result
 * depends on no local state.
 */
#include "host/real_devices.h"

#include "devices/mdns_search.h"
#include "devices/ssdp_search.h"
#include "renderers/device_factory.h"

namespace lumeway {

RegistryDeps real_registry_deps() {
  RegistryDeps deps;
  deps.ssdp_find = [] { return ssdp_find(); };
  deps.mdns_find = [] { return mdns_find(); };
  deps.make_dlna = [](const std::string& location) { return make_dlna_device(location); };
  deps.make_cast = [](const std::string& location, const std::optional<std::string>& name,
                      const std::optional<std::string>& model) {
    return make_cast_device(location, name, model);
  };
  return deps;
}

}  // namespace lumeway
