// Placeholder until the Cast receiver is built: an honest failure, never a fake device.
#include "devices/device_factory.h"
#include "host/tv_error.h"

namespace lumeway {

std::shared_ptr<Device> make_cast_device(const std::string&, const std::optional<std::string>&,
                                         const std::optional<std::string>&) {
  throw TvError("Cast receivers are not supported yet", "device_unsupported");
}

}  // namespace lumeway
