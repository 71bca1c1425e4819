// Placeholders until the searches are built; they find nothing.
#include "devices/mdns_search.h"
#include "devices/ssdp_search.h"

namespace lumeway {

std::vector<std::string> ssdp_find(double, const std::string&, std::uint16_t) { return {}; }
std::vector<CastRecord> mdns_find(double, const std::string&, std::uint16_t) { return {}; }

}  // namespace lumeway
