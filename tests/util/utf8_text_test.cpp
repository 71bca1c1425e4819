/*
 * Checks three functions on UTF-8 bytes: lossy decoding, cutting to a number of code points, and
 * stripping white space. The first two count ill-formed input alike, one character per maximal
 * subpart, but utf8_lossy replaces the bytes and first_code_points returns them unchanged.
 */
#include "util/utf8_text.h"

#include <gtest/gtest.h>

namespace lumeway {
namespace {

const std::string FFFD = "\xef\xbf\xbd";

TEST(Utf8Text, LossyDecodingReplacesEachMaximalSubpart) {
  // In "\xe0\x80\xaf" the second byte cannot follow the first, so each of the three bytes is
  // replaced. "\xe2\x82" is a valid beginning and yields one replacement.
  const std::pair<std::string, std::string> cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xba", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xba"},
      {"\xff", FFFD},
      {"a\x80z", "a" + FFFD + "z"},
      {"\xe2\x82", FFFD},  // truncated sequence: one replacement
      {"\xe2\x82z", FFFD + "z"},
      {"\xc0\xaf", FFFD + FFFD},                        // overlong lead bytes are never valid
      {"\xe0\x80\xaf", FFFD + FFFD + FFFD},             // overlong three-byte form
      {"\xed\xa0\x80", FFFD + FFFD + FFFD},             // a surrogate
      {"\xf4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},  // above U+10FFFF
      {"\xf0\x9f\x93", FFFD},
      {FFFD, FFFD},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << in;
}

TEST(Utf8Text, FirstCodePointsNeverCutASequence) {
  const std::string tv = "\xf0\x9f\x93\xba";
  // The limit counts code points, not bytes: 4 of them take 5 bytes here.
  EXPECT_EQ(first_code_points("caf\xc3\xa9" + tv, 4), "caf\xc3\xa9");
  EXPECT_EQ(first_code_points(tv + tv, 1), tv);
  EXPECT_EQ(first_code_points("abc", 0), "");
  EXPECT_EQ(first_code_points("abc", 10), "abc");
  // An ill-formed subpart counts once, as the U+FFFD it stands for.
  EXPECT_EQ(first_code_points("\xe2\x82z!", 2), "\xe2\x82z");
  EXPECT_EQ(first_code_points("\xff\xfez", 2), "\xff\xfe");
}

TEST(Utf8Text, StripsUnicodeWhiteSpace) {
  EXPECT_EQ(strip_unicode_space(" \t\r\n\x0b\x0c x y \n"), "x y");
  // Strips a no-break space, an ideographic space and a line separator.
  EXPECT_EQ(strip_unicode_space("\xc2\xa0\xe3\x80\x80name\xe2\x80\xa8"), "name");
  EXPECT_EQ(strip_unicode_space("\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(strip_unicode_space("   "), "");
  EXPECT_EQ(strip_unicode_space(""), "");
}

}  // namespace
}  // namespace lumeway
