// Placeholder until the Cast search is built; finds nothing.
#include "devices/mdns_search.h"

namespace lumeway {
std::vector<CastRecord> mdns_find(double, const std::string&, std::uint16_t) { return {}; }
}  // namespace lumeway
