// The browser's channel carries frames: a 32-bit length in the machine's byte
// order, then that many bytes of JSON. Both ends refuse a larger frame.
#pragma once

#include <cstdint>

namespace lumeway {

inline constexpr std::uint32_t MAX_FRAME_BYTES = 8388608;

}  // namespace lumeway
