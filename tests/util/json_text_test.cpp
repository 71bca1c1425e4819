/*
 * Pins how JSON text is read, how values are written back and which values count as true. The
 * table of cases parses each input and compares the rewritten text exactly, so spacing, escapes
 * and number forms are all fixed. The other tests build values or bad texts directly, to reach
 * what a round trip cannot: invalid UTF-8 in a string, refused input and the depth limit. No test
 * depends on another.
 */
#include <gtest/gtest.h>

#include "util/json.h"

namespace lumeway {
namespace {

struct TextCase {
  const char* input;     // JSON text read from outside
  const char* expected;  // our text form of the same value
};

class RoundTrip : public ::testing::TestWithParam<TextCase> {};

TEST_P(RoundTrip, WritesOurForm) {
  EXPECT_EQ(to_json_text(parse_json(GetParam().input)), GetParam().expected);
}

// A number written with a point or an exponent stays a floating one: 1e2 comes back as 100.0, not
// 100. The two long integers before the oversized ones are the ends of the 64-bit ranges, 2^64-1
// and -2^63.
INSTANTIATE_TEST_SUITE_P(
    Values, RoundTrip,
    ::testing::Values(
        TextCase{R"({"b":1,"a":[true,false,null]})", R"({"b": 1, "a": [true, false, null]})"},
        TextCase{R"("\u00e9")", R"("\u00e9")"}, TextCase{"\"\xc3\xa9\"", R"("\u00e9")"},
        // Above the BMP: a surrogate pair, lower-case hex.
        TextCase{"\"\xf0\x9f\x98\x80\"", R"("\ud83d\ude00")"},
        TextCase{R"("a\"b\\c\/d\n\r\t\b\f\u0001\u007f")", R"("a\"b\\c/d\n\r\t\b\f\u0001)"
                                                          "\x7f\""},
        TextCase{"7", "7"}, TextCase{"-12", "-12"},
        TextCase{"18446744073709551615", "18446744073709551615"},
        TextCase{"-9223372036854775808", "-9223372036854775808"},
        // Integers beyond 64 bits come back exactly as sent.
        TextCase{"123456789012345678901234567890", "123456789012345678901234567890"},
        TextCase{"-98765432109876543210987654321", "-98765432109876543210987654321"},
        TextCase{"1.5", "1.5"}, TextCase{"1.0", "1.0"}, TextCase{"0.1", "0.1"},
        TextCase{"1e2", "100.0"}, TextCase{"2.5e-7", "2.5e-07"}, TextCase{"1e16", "1e+16"},
        TextCase{"-0.0", "-0.0"}, TextCase{"0.30000000000000004", "0.30000000000000004"},
        TextCase{"{}", "{}"}, TextCase{"[]", "[]"},
        TextCase{R"({"k":{"x":[1,{"y":"z"}]}})", R"({"k": {"x": [1, {"y": "z"}]}})"}));

TEST(JsonText, OutputIsPureAscii) {
  std::string text =
      to_json_text(Json{{"name", "T\xc3\xa9l\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xba"}});
  // The loop variable must be unsigned: as signed chars, bytes from 0x80 up would be negative and
  // pass the check.
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
  EXPECT_EQ(text, R"({"name": "T\u00e9l\u00e9 \u20ac \ud83d\udcfa"})");
}

TEST(JsonText, InvalidUtf8InOurOwnStringsBecomesReplacement) {
  // The literal is split because "\xffb" would be read as one longer hex escape.
  EXPECT_EQ(to_json_text(Json("a\xff"
                              "b\xc3")),
            R"("a\ufffdb\ufffd")");
  // Here each of the three bytes is replaced by itself, unlike the cut sequence below, whose two
  // bytes give one replacement.
  EXPECT_EQ(to_json_text(Json("\xed\xa0\x80")), R"("\ufffd\ufffd\ufffd")");  // a lone surrogate
  EXPECT_EQ(to_json_text(Json("\xe2\x82z")), R"("\ufffdz")");  // one for a cut sequence
}

TEST(JsonParse, RefusesBadInput) {
  // Among these, 1e400 is too large for a double, "1 2" has text after a complete value, and C0 AF
  // is an overlong UTF-8 form of a slash.
  for (const char* bad :
       {"", " ", "{", "[1,]", "{\"a\" 1}", "\"\xff\"", "1 2", "nul", "1e400", "\"\xc0\xaf\""}) {
    EXPECT_THROW(parse_json(bad), JsonParseError) << bad;
  }
}

TEST(JsonParse, RefusesDeepNestingWithoutRecursing) {
  std::string deep(100000, '[');
  EXPECT_THROW(parse_json(deep + std::string(100000, ']')), JsonParseError);
  // The limit is inclusive: exactly MAX_JSON_DEPTH open arrays still parse.
  std::string ok(MAX_JSON_DEPTH, '[');
  EXPECT_NO_THROW(parse_json(ok + std::string(MAX_JSON_DEPTH, ']')));
}

TEST(JsonTruth, FollowsPythonTruth) {
  // Only emptiness counts for strings and containers, so "0", [0] and {"a":null} below are true.
  for (const char* falsy : {"false", "null", "0", "0.0", "\"\"", "[]", "{}"}) {
    EXPECT_FALSE(json_is_truthy(parse_json(falsy))) << falsy;
  }
  for (const char* truthy :
       {"true", "1", "-1", "0.5", "\"0\"", "[0]", "{\"a\":null}", "100000000000000000000000"}) {
    EXPECT_TRUE(json_is_truthy(parse_json(truthy))) << truthy;
  }
}

}  // namespace
}  // namespace lumeway
