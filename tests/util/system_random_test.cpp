#include "util/system_random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace lumeway {
namespace {

// Requests larger than the system's per-call limit come in pieces: every
// byte asked for is filled, none beyond.
TEST(SystemRandom, FillsExactlyTheBytesAskedForAcrossPieces) {
  for (std::size_t size : {1u, 255u, 256u, 257u, 1000u}) {
    std::array<unsigned char, 1100> buf{};
    buf.fill(0);
    system_random_bytes(buf.data(), size);
    EXPECT_TRUE(std::all_of(buf.begin() + static_cast<std::ptrdiff_t>(size), buf.end(),
                            [](unsigned char c) { return c == 0; }))
        << size;
    if (size >= 257) {
      // The last piece is filled too (all-zero 64 bytes has odds of 2^-512).
      auto tail = buf.begin() + static_cast<std::ptrdiff_t>(size - 64);
      EXPECT_TRUE(std::any_of(tail, tail + 64, [](unsigned char c) { return c != 0; })) << size;
    }
  }
}

}  // namespace
}  // namespace lumeway
