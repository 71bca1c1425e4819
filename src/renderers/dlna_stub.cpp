// Placeholder until the DLNA renderer is built: an honest failure, never a fake device.
#include "devices/device_factory.h"
#include "host/tv_error.h"

namespace lumeway {

std::shared_ptr<Device> make_dlna_device(const std::string&) {
  throw TvError("DLNA renderers are not supported yet", "device_unsupported");
}

}  // namespace lumeway
