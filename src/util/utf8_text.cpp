/*
 * Reads UTF-8 one step at a time through decode_one(), which moves an index past one code point or
 * one ill-formed piece, so each loop over text makes progress. utf8_lossy() builds a new string
 * from those steps, while first_code_points() and strip_unicode_space() return views into their
 * argument.
 */
#include "util/utf8_text.h"

namespace lumeway {
namespace {

constexpr char32_t REPLACEMENT = 0xfffd;

// Does not check cp for surrogates or values above U+10FFFF. U+FFFD takes the three-byte branch
// and becomes ef bf bd.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Decodes one sequence at s[i]. Returns the code point, or U+FFFD after
// consuming the maximal subpart of an ill-formed sequence (at least one byte).
char32_t decode_one(std::string_view s, std::size_t& i) noexcept {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // The caller must keep i below s.size(); this read has no check of its own.
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
    cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    cp = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;  // no overlong forms
    if (b0 == 0xed) hi = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;  // no overlong forms
    if (b0 == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    ++i;
    return REPLACEMENT;
  }
  std::size_t k = 1;
  for (; k < static_cast<std::size_t>(len); ++k) {
    if (i + k >= s.size()) break;
    unsigned char b = byte(i + k);
    unsigned char min = k == 1 ? lo : 0x80;
    unsigned char max = k == 1 ? hi : 0xbf;
    if (b < min || b > max) break;
    // Each further byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
    cp = (cp << 6) | (b & 0x3f);
  }
  // The byte that did not fit is left for the next call: in e2 82 41 the first two bytes become
  // one U+FFFD and "A" is still read.
  if (k < static_cast<std::size_t>(len)) {
    i += k;
    return REPLACEMENT;
  }
  i += len;
  return cp;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t start = i;
    char32_t cp = decode_one(bytes, i);
    if (cp == REPLACEMENT) {
      append_utf8(out, REPLACEMENT);  // the same bytes when U+FFFD itself stood there
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

char32_t next_code_point(std::string_view s, std::size_t& i) noexcept { return decode_one(s, i); }

// The cut falls between decoded pieces, never inside a code point: two code points of "aéb" are
// three bytes.
std::string_view first_code_points(std::string_view text, std::size_t limit) noexcept {
  std::size_t end = 0;
  for (std::size_t count = 0; end < text.size() && count < limit; ++count) {
    next_code_point(text, end);
  }
  return text.substr(0, end);
}

bool is_unicode_space(char32_t cp) noexcept {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0d) || (cp >= 0x1c && cp <= 0x1f);
  switch (cp) {
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

std::string_view strip_unicode_space(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    // Decoded on a copy of the index, so begin stays in front of the first code point that is not
    // white space.
    if (!is_unicode_space(next_code_point(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    // Step back to the lead byte of the last code point.
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    std::size_t probe = start;
    char32_t cp = next_code_point(s, probe);
    // What starts at start must end exactly at end. For the bytes 20 80 the step back reaches the
    // space, which decodes to one byte only, so trimming stops and the stray 80 stays.
    if (probe != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace lumeway
