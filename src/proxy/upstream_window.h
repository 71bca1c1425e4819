// A device's open range ("bytes=N-") read from the upstream in closed
// windows and handed on as one answer: a device that drops the stream right
// after the head (to seek elsewhere, as TVs do) then leaves at most one
// small window unread, which the proxy finishes so that the connection can
// carry the seek.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumeway {

// The first window: most dropped streams leave within it.
inline constexpr std::uint64_t FIRST_WINDOW_BYTES = 256 * 1024;
// Windows grow fourfold up to this, so that a long transfer waits a round
// trip between windows only a few times.
inline constexpr std::uint64_t LARGEST_WINDOW_BYTES = 64 * 1024 * 1024;
// What the proxy still reads of an answer the device left, so that its
// connection can be kept.
inline constexpr std::uint64_t DRAIN_LIMIT_BYTES = FIRST_WINDOW_BYTES;
inline constexpr double DRAIN_SECONDS = 2;

// N of "bytes=N-", a single open range; nullopt for anything else.
std::optional<std::uint64_t> open_range_start(std::string_view range);

// "bytes first-last/total" with a known total.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// The "Range" value of the window from `first`, `size` bytes long.
std::string window_range(std::uint64_t first, std::uint64_t size);
// The size of the window after one of `size` bytes.
std::uint64_t next_window_size(std::uint64_t size);

}  // namespace lumeway
