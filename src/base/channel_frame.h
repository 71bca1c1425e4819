// The browser's channel carries frames: a 32-bit length in the machine's byte
// order, then that many bytes of JSON. Both ends refuse a larger frame.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace lumeway {

inline constexpr std::uint32_t MAX_FRAME_BYTES = 8388608;

// The bytes of one frame: native-order length, then the body.
inline std::string frame_bytes(std::string_view body) {
  auto n = static_cast<std::uint32_t>(body.size());
  std::string frame(sizeof n, '\0');
  std::memcpy(frame.data(), &n, sizeof n);
  frame += body;
  return frame;
}

}  // namespace lumeway
