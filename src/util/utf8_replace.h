// Turning bytes from the network into valid UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace lumeway {

// `bytes` decoded as UTF-8, each maximal invalid subpart (an ill-formed lead
// byte, or a sequence cut short) replaced by one U+FFFD. The result is always
// valid UTF-8; valid input comes back unchanged.
std::string utf8_with_replacement(std::string_view bytes);

}  // namespace lumeway
