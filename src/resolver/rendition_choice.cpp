#include "resolver/rendition_choice.h"

#include <algorithm>
#include <stdexcept>

namespace lumeway {
namespace {

// 0 when the size is not given, so that such a rendition passes any cap.
long long short_side(const Rendition& v) { return (v.w == 0 || v.h == 0) ? 0 : std::min(v.w, v.h); }

}  // namespace

const Rendition& pick_rendition(const std::vector<Rendition>& variants, int max_short_side) {
  if (variants.empty()) throw std::invalid_argument("no rendition to choose from");
  const bool capped = max_short_side > 0;

  // Best bitrate within the cap; the first of equals wins.
  const Rendition* best = nullptr;
  for (const Rendition& v : variants) {
    if (capped && short_side(v) > max_short_side) continue;
    if (!best || v.bitrate > best->bitrate) best = &v;
  }
  if (best) return *best;

  // Every rendition is over the cap: the smallest bitrate is the safest.
  const Rendition* lowest = &variants.front();
  for (const Rendition& v : variants) {
    if (v.bitrate < lowest->bitrate) lowest = &v;
  }
  return *lowest;
}

}  // namespace lumeway
