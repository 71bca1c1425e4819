/*
 * Reads and writes byte-range header values; the two parsers take digits off the front of a view
 * with take_number and then test what is left, so anything out of form gives nullopt.
 */
#include "proxy/upstream_window.h"

#include <algorithm>

namespace lumeway {
namespace {

// Digits at the front of `text`, taken off it; nullopt when none or too many.
std::optional<std::uint64_t> take_number(std::string_view& text) {
  std::size_t n = 0;
  std::uint64_t value = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
    // Eighteen digits stay below 10^18, so the sum cannot overflow 64 bits.
    if (n == 18) return std::nullopt;  // beyond any file
    value = value * 10 + static_cast<std::uint64_t>(text[n] - '0');
    ++n;
  }
  if (n == 0) return std::nullopt;
  text.remove_prefix(n);
  return value;
}

}  // namespace

std::optional<std::uint64_t> open_range_start(std::string_view range) {
  if (!range.starts_with("bytes=")) return std::nullopt;
  range.remove_prefix(6);
  auto first = take_number(range);
  // "bytes=500-" leaves "-" and gives 500; "bytes=0-99" leaves "-99" and is turned down.
  if (!first || range != "-") return std::nullopt;
  return first;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  auto first = take_number(value);
  if (!first || !value.starts_with('-')) return std::nullopt;
  value.remove_prefix(1);
  auto last = take_number(value);
  if (!last || !value.starts_with('/')) return std::nullopt;
  value.remove_prefix(1);
  auto total = take_number(value);
  // Offsets are inclusive, so "bytes 0-99/100" passes and "bytes 0-100/100" does not.
  if (!total || !value.empty() || *first > *last || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

std::string window_range(std::uint64_t first, std::uint64_t size) {
  std::string range = "bytes=";
  range += std::to_string(first);
  range += '-';
  // The end is inclusive: first 100 and size 50 give "bytes=100-149".
  range += std::to_string(first + size - 1);
  return range;
}

std::uint64_t next_window_size(std::uint64_t size) {
  return std::min(size * 4, LARGEST_WINDOW_BYTES);
}

}  // namespace lumeway
