/*
 * Checks how frames, a four-byte length in the machine's byte order followed by the body, are
 * taken from a buffer. bytes_missing tells how much is still needed, and take_frame removes a
 * frame only when it is whole.
 */
#include "cli/frame_reader.h"

#include <gtest/gtest.h>

#include <cstring>

namespace lumeway::client {
namespace {

std::string prefix(std::uint32_t n) {
  std::string p(4, '\0');
  std::memcpy(p.data(), &n, 4);
  return p;
}

TEST(FrameReader, TakesWholeFramesOnly) {
  struct Case {
    std::string buffer;
    std::size_t missing;
    std::optional<std::string> body;
    std::size_t left;
  };
  // A partial frame leaves the buffer untouched: 4 + 2 bytes stay 6. An empty body is still a
  // frame, not nullopt.
  const Case cases[] = {
      {"", 4, std::nullopt, 0},
      {std::string("\x02\x00", 2), 2, std::nullopt, 2},
      {prefix(5) + "ab", 3, std::nullopt, 6},
      {prefix(2) + "{}", 0, "{}", 0},
      {prefix(0), 0, "", 0},
      {prefix(2) + "{}" + prefix(3), 0, "{}", 4},  // the next frame stays
  };
  for (const auto& c : cases) {
    std::string buffer = c.buffer;
    EXPECT_EQ(bytes_missing(buffer), c.missing);
    EXPECT_EQ(take_frame(buffer), c.body);
    EXPECT_EQ(buffer.size(), c.left);
  }
}

TEST(FrameReader, RefusesABodyAboveTheLimitBeforeReadingIt) {
  std::string at_limit = prefix(MAX_FRAME_BYTES);
  EXPECT_EQ(bytes_missing(at_limit), MAX_FRAME_BYTES);
  std::string above = prefix(MAX_FRAME_BYTES + 1);
  EXPECT_THROW(bytes_missing(above), FrameTooLarge);
  EXPECT_THROW(take_frame(above), FrameTooLarge);
  // The whole frame is present, yet 11 bytes exceed the limit of 10 passed here.
  std::string small_limit = prefix(11) + "0123456789a";
  EXPECT_THROW(take_frame(small_limit, 10), FrameTooLarge);
}

}  // namespace
}  // namespace lumeway::client
