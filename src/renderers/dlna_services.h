// What a renderer offers besides AVTransport playback: the services its
// device description lists (with the address of each one's own description,
// its SCPD), and what an SCPD says: the actions and the Volume maximum.
// Pure functions over bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumeway {

// Larger service descriptions are refused; real ones are a few KiB.
inline constexpr std::size_t MAX_SCPD_BYTES = 1024 * 1024;
// Entries past these are ignored; real renderers have a handful.
inline constexpr std::size_t MAX_LISTED_SERVICES = 64;
inline constexpr std::size_t MAX_SCPD_ACTIONS = 256;
// The RenderingControl volume scale when the SCPD gives no maximum.
inline constexpr long DEFAULT_VOLUME_MAXIMUM = 100;

struct ServiceEntry {
  std::string type;         // serviceType, exactly
  std::string control_url;  // as written, "" when absent
  std::string scpd_url;     // as written, "" when absent
};

// Every service element of a device description (UPnP device namespace,
// embedded devices included), in document order. Throws DescriptionError.
std::vector<ServiceEntry> read_service_list(std::string_view xml);

// "urn:schemas-upnp-org:service:RenderingControl:N", N a positive number.
bool is_rendering_control_type(std::string_view type);

struct ServiceDescription {
  std::vector<std::string> actions;    // the action names, in order
  std::optional<long> volume_maximum;  // the Volume variable's maximum, when positive
  bool offers(std::string_view action) const;
};

// Reads an SCPD. Element names count in any namespace: renderers write the
// service namespace, none, or another. Throws XmlError.
ServiceDescription read_service_description(std::string_view xml);

}  // namespace lumeway
