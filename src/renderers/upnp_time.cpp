/*
 * Converts between playback time text and seconds, both ways. The parser moves one cursor from
 * left to right: the helpers read digits at it and leave it after the last one, and the parser
 * checks the separators in between. A mismatch ends the parse with nullopt, so no partial time
 * gets out.
 */
#include "renderers/upnp_time.h"

#include <cmath>
#include <cstdint>

namespace lumeway {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads 1 to max_digits digits at `at`; nullopt when there are none or more.
std::optional<std::uint64_t> read_number(std::string_view text, std::size_t& at,
                                         std::size_t max_digits) {
  std::size_t begin = at;
  std::uint64_t value = 0;
  while (at < text.size() && is_digit(text[at])) {
    // Checked before the digit is added, so a value has at most nine digits with the limits used
    // here and cannot overflow 64 bits.
    if (at - begin == max_digits) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
    ++at;
  }
  if (at == begin) return std::nullopt;
  return value;
}

// Exactly two digits below 60.
std::optional<std::uint64_t> read_sixty(std::string_view text, std::size_t& at) {
  if (at + 2 > text.size() || !is_digit(text[at]) || !is_digit(text[at + 1])) return std::nullopt;
  std::uint64_t value = static_cast<std::uint64_t>((text[at] - '0') * 10 + (text[at + 1] - '0'));
  at += 2;
  if (value >= 60) return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> parse_upnp_time(std::string_view text) {
  std::size_t at = 0;
  auto hours = read_number(text, at, MAX_UPNP_HOUR_DIGITS);
  if (!hours || at >= text.size() || text[at++] != ':') return std::nullopt;
  auto minutes = read_sixty(text, at);
  if (!minutes || at >= text.size() || text[at++] != ':') return std::nullopt;
  auto seconds = read_sixty(text, at);
  if (!seconds) return std::nullopt;
  double total = static_cast<double>(*hours) * 3600 + static_cast<double>(*minutes) * 60 +
                 static_cast<double>(*seconds);
  if (at == text.size()) return total;
  if (text[at++] != '.') return std::nullopt;

  // ".F+" (decimal digits) or ".F0/F1" (a fraction F0 of F1, F0 < F1).
  const std::size_t begin = at;
  while (at < text.size() && is_digit(text[at])) ++at;
  if (at == begin) return std::nullopt;
  if (at == text.size()) {
    double fraction = 0, scale = 1;
    // Digits past the ninth are accepted but add nothing; ".25" adds 0.2, then 0.05.
    for (std::size_t i = begin; i < at && i < begin + 9; ++i) {
      scale /= 10;
      fraction += (text[i] - '0') * scale;
    }
    return total + fraction;
  }
  if (text[at] != '/' || at - begin > 9) return std::nullopt;
  // A second cursor rereads F0, so that `at` stays on the slash.
  std::size_t num_at = begin;
  auto numerator = read_number(text, num_at, 9);
  ++at;
  auto denominator = read_number(text, at, 9);
  // F0 below F1 keeps the fraction under one second: "0:00:01.1/4" gives 1.25, "0:00:01.4/4" gives
  // nullopt.
  if (!numerator || !denominator || at != text.size() || *denominator == 0 ||
      *numerator >= *denominator) {
    return std::nullopt;
  }
  return total + static_cast<double>(*numerator) / static_cast<double>(*denominator);
}

std::string upnp_time_text(double seconds) {
  // Negated so that NaN, which fails the comparison, becomes 0 as negative values do.
  if (!(seconds > 0)) seconds = 0;
  const auto whole = static_cast<std::uint64_t>(std::floor(seconds));
  // 3725.9 is cut to 3725, giving h = 1, m = 62 % 60 = 2 and s = 5: "1:02:05".
  const std::uint64_t h = whole / 3600, m = whole / 60 % 60, s = whole % 60;
  std::string out = std::to_string(h) + ":";
  out += static_cast<char>('0' + m / 10);
  out += static_cast<char>('0' + m % 10);
  out += ':';
  out += static_cast<char>('0' + s / 10);
  out += static_cast<char>('0' + s % 10);
  return out;
}

}  // namespace lumeway
