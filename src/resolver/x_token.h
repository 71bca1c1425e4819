// The token that X's syndication endpoint expects next to a post id.
#pragma once

#include <string>
#include <string_view>

namespace lumeway {

// Base-36 rendering of a finite double of 0 or more: the exact integer part
// (of any size), ".", then exactly 12 fraction digits.
std::string base36(double x);

// The token for a post id given as decimal digits (leading zeros allowed):
// id / 1e15 * pi in doubles, rendered with base36, without "0" and ".".
// Throws std::invalid_argument for a text that is not digits and
// std::out_of_range for an id too large for a double.
std::string x_token(std::string_view post_id);

}  // namespace lumeway
