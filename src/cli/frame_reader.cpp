/*
 * Cuts whole frames off the front of a growing buffer. The caller appends what it has read, asks
 * how many bytes are missing and takes the frame once none are.
 */
#include "cli/frame_reader.h"

#include <cstring>

namespace lumeway::client {
namespace {

constexpr std::size_t PREFIX_BYTES = 4;

// Needs at least PREFIX_BYTES in the buffer; both callers make sure of that first.
std::uint32_t body_length(const std::string& buffer, std::uint32_t max) {
  std::uint32_t n;
  std::memcpy(&n, buffer.data(), PREFIX_BYTES);
  if (n > max) throw FrameTooLarge(n);
  return n;
}

}  // namespace

std::size_t bytes_missing(const std::string& buffer, std::uint32_t max) {
  if (buffer.size() < PREFIX_BYTES) return PREFIX_BYTES - buffer.size();
  // For the body "{}" a frame is 4 + 2 = 6 bytes, so a buffer of 5 lacks 1. Before the prefix is
  // whole, only the rest of the prefix is asked for.
  std::size_t whole = PREFIX_BYTES + body_length(buffer, max);
  return buffer.size() >= whole ? 0 : whole - buffer.size();
}

std::optional<std::string> take_frame(std::string& buffer, std::uint32_t max) {
  if (bytes_missing(buffer, max) > 0) return std::nullopt;
  std::size_t n = body_length(buffer, max);
  std::string body = buffer.substr(PREFIX_BYTES, n);
  buffer.erase(0, PREFIX_BYTES + n);
  return body;
}

}  // namespace lumeway::client
