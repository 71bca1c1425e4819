/*
 * Turns error codes into the text that replies carry, and such text back into codes. Both
 * directions walk the same table, so the two cannot drift apart; a new ErrorCode needs a row here
 * and the array's size raised with it.
 */
#include "base/coded_error.h"

#include <array>
#include <utility>

namespace lumeway {
namespace {

constexpr std::array<std::pair<ErrorCode, const char*>, 11> CODE_TEXTS = {{
    {ErrorCode::bad_request, "bad_request"},
    {ErrorCode::no_device, "no_device"},
    {ErrorCode::device_unreachable, "device_unreachable"},
    {ErrorCode::device_unsupported, "device_unsupported"},
    {ErrorCode::playback_failed, "playback_failed"},
    {ErrorCode::nothing_playing, "nothing_playing"},
    {ErrorCode::no_network, "no_network"},
    {ErrorCode::unsupported_site, "unsupported_site"},
    {ErrorCode::source_error, "source_error"},
    {ErrorCode::no_video, "no_video"},
    {ErrorCode::offline, "offline"},
}};

}  // namespace

const char* error_code_text(ErrorCode code) noexcept {
  for (const auto& [value, text] : CODE_TEXTS) {
    if (value == code) return text;
  }
  return "";  // unreachable: every code is in the table
}

// The match is exact, letter case included: "offline" gives ErrorCode::offline, while "Offline"
// gives nullopt.
std::optional<ErrorCode> error_code_named(std::string_view text) noexcept {
  for (const auto& [value, name] : CODE_TEXTS) {
    if (text == name) return value;
  }
  return std::nullopt;
}

}  // namespace lumeway
