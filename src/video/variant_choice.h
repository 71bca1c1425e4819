// Picking the rendition that suits a device.
#pragma once

#include <vector>

#include "video/variant.h"

namespace lumeway {

// `variants` is not empty.
const Variant& pick_variant(const std::vector<Variant>& variants, int max_short_side);

}  // namespace lumeway
