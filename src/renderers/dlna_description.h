// Reading a UPnP device description: the names and the AVTransport control
// reference, in the UPnP device namespace only. Pure functions over bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lumeway {

inline constexpr std::string_view NS_DEVICE = "urn:schemas-upnp-org:device-1-0";
// Larger descriptions are refused; real ones are a few KiB.
inline constexpr std::size_t MAX_DESCRIPTION_BYTES = 1024 * 1024;

// The description is not well-formed XML, declares a document type (refused:
// no DTD, no entity declarations), or is too large.
class DescriptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a description says, as it says it (nothing trimmed or resolved). The
// text of an element is its character data before its first child element.
struct DescriptionFields {
  std::optional<std::string> friendly_name;  // the first friendlyName below the root
  std::string manufacturer;                  // the first manufacturer, "" when none
  std::string model_name;                    // the first modelName, "" when none
  // The controlURL text of the last service (document order) whose
  // serviceType is exactly AVT; "" when that service has none; nullopt when
  // no service matched.
  std::optional<std::string> control_url;
};

// Throws DescriptionError.
DescriptionFields read_device_description(std::string_view xml);

}  // namespace lumeway
