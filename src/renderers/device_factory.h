// Creating device objects of each kind; implemented by the renderers.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "devices/device.h"

namespace lumeway {

// Fetches and reads the renderer's description (8 s); throws on any failure,
// CodedError "device_unsupported" when it offers no AVTransport service.
std::shared_ptr<Device> make_dlna_device(const std::string& location);

// A Cast receiver object for "cast://<ip>:<port>"; makes no network traffic.
std::shared_ptr<Device> make_cast_device(const std::string& location,
                                         const std::optional<std::string>& name,
                                         const std::optional<std::string>& model);

}  // namespace lumeway
