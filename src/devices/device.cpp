#include "devices/device.h"

#include "base/coded_error.h"

namespace lumeway {

// A kind of device that cannot seek or set the volume keeps these.
void Device::seek(double) {
  throw CodedError(DEVICE_CANNOT_MESSAGE, ErrorCode::device_unsupported);
}

void Device::set_volume(double) {
  throw CodedError(DEVICE_CANNOT_MESSAGE, ErrorCode::device_unsupported);
}

}  // namespace lumeway
