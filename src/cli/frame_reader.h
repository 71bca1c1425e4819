// Splits the host's output into frames: a 4-byte native-order length, then
// the body. Pure functions over the bytes read so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/channel_frame.h"

namespace lumeway::client {

class FrameTooLarge : public std::runtime_error {
 public:
  explicit FrameTooLarge(std::uint32_t n)
      : std::runtime_error("reply of " + std::to_string(n) + " bytes is too large") {}
};

// How many more bytes `buffer` needs before take_frame can return a frame.
// Throws FrameTooLarge as soon as the prefix announces a body above `max`.
std::size_t bytes_missing(const std::string& buffer, std::uint32_t max = MAX_FRAME_BYTES);

// Removes one whole frame from the front of `buffer` and returns its body;
// nullopt while the frame is incomplete. Throws FrameTooLarge.
std::optional<std::string> take_frame(std::string& buffer, std::uint32_t max = MAX_FRAME_BYTES);

}  // namespace lumeway::client
