// Placeholders until the renderers are built: honest failures, never a fake device.
#include "devices/device_factory.h"
#include "host/tv_error.h"

namespace lumeway {

std::shared_ptr<Device> make_dlna_device(const std::string&) {
  throw TvError("DLNA renderers are not supported yet", "device_unsupported");
}
std::shared_ptr<Device> make_cast_device(const std::string&, const std::optional<std::string>&,
                                         const std::optional<std::string>&) {
  throw TvError("Cast receivers are not supported yet", "device_unsupported");
}

}  // namespace lumeway
