// Picking the rendition that suits a device.
#pragma once

#include <vector>

#include "resolver/rendition.h"

namespace lumeway {

// The rendition with the highest bitrate among those whose shorter side is
// at most `max_short_side` (0 or less: no cap; a size not given always
// passes); the lowest bitrate when none passes; the first of equals. Returns
// an element of `variants`; std::invalid_argument when it is empty.
const Rendition& pick_rendition(const std::vector<Rendition>& variants, int max_short_side = 0);

}  // namespace lumeway
