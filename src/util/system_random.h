#pragma once

#include <cstddef>

namespace lumeway {

// Fills `out` with bytes from the operating system's random source, without
// loading a crypto library (the proxy process stays small until it relays).
// Throws std::runtime_error when the system gives none.
void system_random_bytes(unsigned char* out, std::size_t size);

}  // namespace lumeway
