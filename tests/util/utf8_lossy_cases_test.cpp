#include "util/utf8_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace lumeway {
namespace {

#define R "\xEF\xBF\xBD"

TEST(Utf8ReplaceTest, ReplacesEachMaximalInvalidSubpart) {
  // Expected texts as Python's bytes.decode("utf-8", "replace") gives them.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"K\u00fcche \xE2\x82\xAC \xF0\x9F\x98\x80", "K\u00fcche \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\x80", R},
      {"\xC0\x80", R R},              // overlong lead
      {"\xE0\x80\x80", R R R},        // overlong three-byte form
      {"\xED\xA0\x80", R R R},        // surrogate
      {"\xF4\x90\x80\x80", R R R R},  // above U+10FFFF
      {"\xE2\x82", R},                // cut at the end: one replacement
      {"\xE2\x82"
       "A",
       R "A"},  // cut by an ASCII byte
      {"\xF0\x9F\x98", R},
      {"\xFF\xFE", R R},
      {"a\xC3", "a" R},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out) << ::testing::PrintToString(in);
  }
}

#undef R

}  // namespace
}  // namespace lumeway
