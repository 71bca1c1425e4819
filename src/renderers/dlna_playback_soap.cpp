/*
 * Builds the argument text for Seek and SetVolume, and turns the answers to GetPositionInfo and
 * GetVolume into numbers. The functions share no state, and a field missing from an answer comes
 * back as an empty optional.
 */
#include "renderers/dlna_playback_soap.h"

#include <algorithm>
#include <charconv>

#include "renderers/dlna_soap.h"
#include "renderers/upnp_time.h"

namespace lumeway {

std::string seek_arguments(double position) {
  return "<Unit>REL_TIME</Unit><Target>" + upnp_time_text(position) + "</Target>";
}

std::string set_volume_arguments(long volume) {
  return std::string(MASTER_CHANNEL_ARGUMENTS) + "<DesiredVolume>" + std::to_string(volume) +
         "</DesiredVolume>";
}

PositionInfo read_position_info(std::string_view answer) {
  PositionInfo info;
  if (auto rel = find_answer_text(answer, "RelTime")) info.position = parse_upnp_time(*rel);
  if (auto track = find_answer_text(answer, "TrackDuration")) {
    info.duration = parse_upnp_time(*track);
    if (info.duration && *info.duration <= 0) info.duration.reset();
  }
  return info;
}

std::optional<double> read_volume_level(std::string_view answer, long maximum) {
  auto text = find_answer_text(answer, "CurrentVolume");
  if (!text || maximum <= 0) return std::nullopt;
  long volume = 0;
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), volume);
  // The whole text must be a number: "40" passes, "40%" stops short of the end, and a value too
  // large for long sets ec.
  if (ec != std::errc() || ptr != text->data() + text->size() || volume < 0) return std::nullopt;
  // With a maximum of 50, an answer of 20 gives 0.4.
  return std::min(1.0, static_cast<double>(volume) / static_cast<double>(maximum));
}

}  // namespace lumeway
