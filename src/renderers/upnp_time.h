// Times as UPnP AVTransport writes them: "H+:MM:SS" with an optional
// fraction (".F+" or ".F0/F1"), as in RelTime, TrackDuration and Seek's
// REL_TIME target. Pure functions over text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumeway {

// More hour digits than this are not a time a renderer means.
inline constexpr std::size_t MAX_UPNP_HOUR_DIGITS = 9;

// Seconds from a time text; nullopt for anything else ("NOT_IMPLEMENTED",
// "", minutes or seconds over 59, a sign, white space, a zero F1).
std::optional<double> parse_upnp_time(std::string_view text);

// "H:MM:SS" in whole seconds, the fraction dropped: many renderers ignore
// a fraction or misread it. Hours may have more than two digits.
std::string upnp_time_text(double seconds);

}  // namespace lumeway
