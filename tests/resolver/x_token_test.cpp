// Expected values were computed independently with Python (IEEE doubles,
// exact integer parts through fractions.Fraction).
#include "resolver/x_token.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <stdexcept>
#include <string>

namespace lumeway {
namespace {

TEST(Base36, RendersExactIntegerPartAndTwelveFractionDigits) {
  struct Case {
    double x;
    const char* text;
  };
  // 36.5 shows the scheme: 36 is 10 in base 36, and 0.5 * 36 = 18, the digit i. 1e-300 is below
  // 36^-12, so all twelve digits are zero. The double nearest 1/3 lies just under it and its exact
  // digits would begin with b, but 36 times it rounds to 12 in double arithmetic, which gives c.
  // The two values around 2^64 are adjacent doubles, 2048 apart, where a 64-bit integer part would
  // overflow.
  const Case cases[] = {
      {36.5, "10.i00000000000"},
      {0.0, "0.000000000000"},
      {0.5, "0.i00000000000"},
      {1.0, "1.000000000000"},
      {35.0, "z.000000000000"},
      {0x1.5555555555555p-2, "0.c00000000000"},  // 1/3
      {0x1.921fb54442d18p+1, "3.53i5ab8p5fc5"},  // pi
      {1e-300, "0.000000000000"},
      {0x1.0000000000001p+53, "2gosa7pa2gy.000000000000"},
      {0x1.fffffffffffffp+63, "3w5e11264sf7k.000000000000"},  // largest below 2^64
      {0x1.0000000000000p+64, "3w5e11264sgsg.000000000000"},
      {1e20, "l3r41ifs0q5ts.000000000000"},
      {1e40, "cde0suu7bci641jcct43tm66f4.000000000000"},
      {1e300,
       "fhgyjdfcg6jci9paugnbjhyi9evjj9lsyrnmass0atvv577br1u3jl5oheymz7iark4bcn6zw824g86eymqtdch61cu"
       "ge0aolnk2gk4iqdaw9104yp26bfc538tulhf1w6jshtxberkvrdjqnyil7j4t7hhxj0st4e3q2xyf7qm7buzl1u48"
       "yxdudj2n5czk0.000000000000"},
      {DBL_MAX,
       "1a1e4vngaiku6scyil2a1vcbg6qvbzjfseu5nty6qyr6ft0fmxyr3nmwlm21axdq6ed914edar7zmc0m6nphl75ran"
       "22ulsb7gk2x0w8eh76j4mr2dvcv9tlpr9qo3ap6my00o4k4hhs2393945uo1rspbz2qhhhvhwp0k4z956e50710y"
       "4rp9wvby29lpsvd8xlurk.000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(base36(c.x), c.text) << std::hexfloat << c.x;
}

TEST(Base36, RefusesNegativeAndNonFinite) {
  EXPECT_THROW(base36(-1), std::domain_error);
  // DBL_MAX * 2 overflows to infinity, which has no digits to render.
  EXPECT_THROW(base36(DBL_MAX * 2), std::domain_error);
}

TEST(XToken, MatchesIndependentTable) {
  struct Case {
    std::string id;
    std::string token;
  };
  // No expected token holds a zero digit or a dot, which fits the empty token for id 0: base36
  // renders zero as zeros and a dot alone.
  const Case cases[] = {
      {"0", ""},
      {"00", ""},
      {"12", "3tu"},
      {"0012", "3tu"},  // leading zeros do not change the number
      {"1", "bhi"},
      {"20", "6dq1"},
      {"999", "8uqo9"},
      {"1750000000000000000", "48psc4zagul3rys"},
      {"1234567890123456789", "2zqic77uqyke67n"},
      {"9007199254740993", "saoujnx4as4gq"},  // 2^53 + 1 rounds to 2^53 (ties to even)
      {"9223372036854775807", "mcw2svce2anz4z"},
      {"99999999999999999999", "6qen9jwl6qtf3vq7"},                        // beyond 64 bits
      {"12345678901234567890123456789012345678901", "4vftkid8qf55lu8lc"},  // above 10^40
      {"1" + std::string(308, '0'),
       "865q53wfj8vbyozxlcaecax6r6pikt2bbm2zi527rzumlr5895qyyysl8hbxwqm9erw9s9t4o4of6v9vjpzkki86w4y"
       "y"
       "ntepyvnn7cgi3r8rcm2b62u6kmox76audangdus4s7kn2x4e9wy7hlpus8wj9wxva9qtxt1iptqy93tu4ljcfeo"},
  };
  for (const auto& c : cases) EXPECT_EQ(x_token(c.id), c.token) << c.id;
}

TEST(XToken, IdTooLargeForADoubleFails) {
  // 1 followed by 308 zeros is still below DBL_MAX, about 1.8e308, and has a token in the table.
  // One more zero must throw and not turn into infinity.
  EXPECT_THROW(x_token("1" + std::string(309, '0')), std::out_of_range);
  EXPECT_THROW(x_token(std::string(400, '9')), std::out_of_range);
}

TEST(XToken, OnlyDigitsAccepted) {
  // An empty id is refused, unlike 0, whose token is empty, so an empty token does not mean a bad
  // id.
  EXPECT_THROW(x_token(""), std::invalid_argument);
  EXPECT_THROW(x_token("12a"), std::invalid_argument);
}

}  // namespace
}  // namespace lumeway
