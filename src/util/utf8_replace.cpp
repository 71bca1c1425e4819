#include "util/utf8_replace.h"

#include <cstddef>

namespace lumeway {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the well-formed sequence that `lead` starts, 0 for a byte that
// cannot start one.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The range the byte after `lead` must fall in; it excludes overlong forms,
// surrogates and code points above U+10FFFF.
bool second_byte_fits(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xE0:
      return b >= 0xA0 && b <= 0xBF;
    case 0xED:
      return b >= 0x80 && b <= 0x9F;
    case 0xF0:
      return b >= 0x90 && b <= 0xBF;
    case 0xF4:
      return b >= 0x80 && b <= 0x8F;
    default:
      return b >= 0x80 && b <= 0xBF;
  }
}

}  // namespace

std::string utf8_with_replacement(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t len = sequence_length(lead);
    if (len == 1) {
      out += bytes[i++];
      continue;
    }
    if (len == 0) {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; stop at the first that does not.
    std::size_t taken = 1;
    while (taken < len && i + taken < bytes.size()) {
      auto b = static_cast<unsigned char>(bytes[i + taken]);
      bool fits = taken == 1 ? second_byte_fits(lead, b) : (b >= 0x80 && b <= 0xBF);
      if (!fits) break;
      ++taken;
    }
    if (taken == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += REPLACEMENT;
    }
    i += taken;
  }
  return out;
}

}  // namespace lumeway
