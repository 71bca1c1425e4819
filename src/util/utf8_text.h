// Text that arrives from the network as bytes, turned into valid UTF-8, and
// the few Unicode-aware helpers that such text needs (white space, trimming).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumeway {

// Decodes bytes as UTF-8; every maximal ill-formed subpart becomes one U+FFFD
// (the Unicode recommended practice, which Python's "replace" also follows).
std::string utf8_lossy(std::string_view bytes);

// The code point at s[i] of valid UTF-8; advances i past it. On a malformed
// byte it returns U+FFFD and advances one byte, so loops always end.
char32_t next_code_point(std::string_view s, std::size_t& i) noexcept;

// The first `limit` code points of `text` (an ill-formed subpart counts as
// the one U+FFFD it decodes to).
std::string_view first_code_points(std::string_view text, std::size_t limit) noexcept;

// Unicode white space (what Python's str.isspace accepts).
bool is_unicode_space(char32_t cp) noexcept;

// `s` (valid UTF-8) without white space at either end.
std::string_view strip_unicode_space(std::string_view s) noexcept;

}  // namespace lumeway
