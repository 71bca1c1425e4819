#include "proxy/proxy_admission.h"

namespace lumeway {
namespace {

// The longest-idle connection that is not responding, of `peer` alone when
// given; none when every one is responding.
std::optional<std::uint64_t> longest_idle(const std::vector<OpenConnection>& open,
                                          const std::string* peer) {
  const OpenConnection* best = nullptr;
  for (const OpenConnection& c : open) {
    if (c.responding || (peer && c.peer != *peer)) continue;
    if (!best || c.idle_since < best->idle_since) best = &c;
  }
  if (!best) return std::nullopt;
  return best->id;
}

}  // namespace

Admission admit_connection(const std::vector<OpenConnection>& open, const std::string& peer,
                           std::size_t max_per_address, std::size_t max_total) {
  std::size_t same = 0;
  for (const OpenConnection& c : open) same += c.peer == peer ? 1 : 0;
  Admission admission;
  if (same >= max_per_address) {
    admission.close = longest_idle(open, &peer);
  } else if (open.size() >= max_total) {
    admission.close = longest_idle(open, nullptr);
  } else {
    admission.admit = true;
    return admission;
  }
  admission.admit = admission.close.has_value();
  return admission;
}

}  // namespace lumeway
