// The browser channel: frames of a 4-byte native-order length and a UTF-8
// JSON body, requests on standard input and replies on standard output.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "base/channel_frame.h"
#include "util/json.h"

namespace lumeway {

// A frame that cannot be accepted; ends the read loop.
class BadMessage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the next message from fd. std::nullopt is the end of the stream
// (also inside a prefix or a body). Throws BadMessage.
std::optional<Json> read_message(int fd = 0);

// Writes one reply as one frame, never interleaved with another. Throws std::system_error
// when the output fails.
void send(const Json& obj, int fd = 1);

// On Windows, stdin and stdout in binary mode; nothing elsewhere.
void set_binary_mode();

}  // namespace lumeway
