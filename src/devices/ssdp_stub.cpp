// Placeholder until the SSDP search is built; finds nothing.
#include "devices/ssdp_search.h"

namespace lumeway {
std::vector<std::string> ssdp_find(double, const std::string&, std::uint16_t) { return {}; }
}  // namespace lumeway
