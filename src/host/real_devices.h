// The device registry's view of the real network: SSDP and mDNS searches,
// and the renderers' device objects.
#pragma once

#include "devices/registry.h"

namespace lumeway {

RegistryDeps real_registry_deps();

}  // namespace lumeway
