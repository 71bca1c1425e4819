#include "resolver/x_token.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace lumeway {
namespace {

constexpr char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr int FRACTION_DIGITS = 12;

// Base-36 digits of a whole double (truncated already), exactly. Doubles of
// 2^64 and more are m * 2^e with a 53-bit m; those are expanded into 32-bit
// limbs and divided by 36 until nothing is left.
std::string integer_digits(double whole) {
  if (whole < 1) return "0";
  std::string out;
  if (whole < 18446744073709551616.0) {
    auto i = static_cast<std::uint64_t>(whole);
    while (i != 0) {
      out.insert(out.begin(), DIGITS[i % 36]);
      i /= 36;
    }
    return out;
  }
  int exponent = 0;
  double fraction = std::frexp(whole, &exponent);  // whole = fraction * 2^exponent
  auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  int shift = exponent - 53;  // at least 12 here, since whole >= 2^64
  // Little-endian 32-bit limbs of mantissa << shift.
  std::vector<std::uint32_t> limbs(static_cast<std::size_t>(shift / 32), 0);
  limbs.push_back(static_cast<std::uint32_t>(mantissa));
  limbs.push_back(static_cast<std::uint32_t>(mantissa >> 32));
  limbs.push_back(0);
  if (int bits = shift % 32; bits != 0) {
    std::uint32_t carry = 0;
    for (std::size_t k = static_cast<std::size_t>(shift / 32); k < limbs.size(); ++k) {
      std::uint32_t next = limbs[k] >> (32 - bits);
      limbs[k] = (limbs[k] << bits) | carry;
      carry = next;
    }
  }
  while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
  while (!limbs.empty()) {
    std::uint64_t rest = 0;
    for (auto it = limbs.rbegin(); it != limbs.rend(); ++it) {
      std::uint64_t cur = (rest << 32) | *it;
      *it = static_cast<std::uint32_t>(cur / 36);
      rest = cur % 36;
    }
    out.insert(out.begin(), DIGITS[rest]);
    while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
  }
  return out;
}

}  // namespace

std::string base36(double x) {
  if (!(x >= 0) || !std::isfinite(x)) {
    throw std::domain_error("base 36 needs a finite number of 0 or more");
  }
  double whole = std::trunc(x);
  double f = x - whole;  // exact
  std::string out = integer_digits(whole);
  out += '.';
  for (int k = 0; k < FRACTION_DIGITS; ++k) {
    f *= 36;
    double digit = std::trunc(f);
    out += DIGITS[static_cast<int>(digit)];
    f -= digit;
  }
  return out;
}

std::string x_token(std::string_view post_id) {
  if (post_id.empty() || post_id.find_first_not_of("0123456789") != std::string_view::npos) {
    throw std::invalid_argument("a post id is made of decimal digits");
  }
  double id = 0;
  auto [end, ec] = std::from_chars(post_id.data(), post_id.data() + post_id.size(), id);
  if (ec != std::errc() || end != post_id.data() + post_id.size() || !std::isfinite(id)) {
    throw std::out_of_range("the post id is too large");
  }
  // Division first, then multiplication, each rounded to nearest.
  double scaled = id / 1e15;
  double product = scaled * std::numbers::pi;
  std::string rendering = base36(product);
  std::string token;
  for (char c : rendering) {
    if (c != '0' && c != '.') token += c;
  }
  return token;
}

}  // namespace lumeway
