// Reading a UPnP device description: the names and the AVTransport control
// reference. Elements count in the UPnP device namespace and in the namespace
// of the document element (none, for a bare <root>). Pure functions over bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "renderers/untrusted_xml.h"

namespace lumeway {

inline constexpr std::string_view NS_DEVICE = "urn:schemas-upnp-org:device-1-0";
// Larger descriptions are refused; real ones are a few KiB.
inline constexpr std::size_t MAX_DESCRIPTION_BYTES = 1024 * 1024;

// The description is not well-formed XML, declares entities or an external
// document type, or is too large.
class DescriptionError : public XmlError {
 public:
  using XmlError::XmlError;
};

// Whether `type` names the AVTransport service of some version:
// "urn:schemas-upnp-org:service:AVTransport:N", N a positive decimal number
// without leading zeros. Higher versions accept the version-1 actions.
bool is_av_transport_type(std::string_view type);

// What a description says, as it says it (nothing trimmed or resolved). The
// text of an element is its character data before its first child element.
struct DescriptionFields {
  std::optional<std::string> friendly_name;  // the first friendlyName below the root
  std::string manufacturer;                  // the first manufacturer, "" when none
  std::string model_name;                    // the first modelName, "" when none
  // The controlURL text of the last service (document order) whose
  // serviceType is an AVTransport type; "" when that service has none;
  // nullopt when no service matched.
  std::optional<std::string> control_url;
  std::string service_type;  // that service's serviceType, exactly
};

// Throws DescriptionError.
DescriptionFields read_device_description(std::string_view xml);

}  // namespace lumeway
