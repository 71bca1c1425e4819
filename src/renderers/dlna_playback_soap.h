// The SOAP texts of seeking, volume and position: AVTransport's Seek and
// GetPositionInfo, RenderingControl's GetVolume and SetVolume. Pure
// functions over text; the bodies are built by soap_body().
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumeway {

// GetVolume's arguments; SetVolume's begin the same way.
inline constexpr std::string_view MASTER_CHANNEL_ARGUMENTS = "<Channel>Master</Channel>";

// Seek to `position` seconds from the start: REL_TIME, "H:MM:SS" in whole
// seconds.
std::string seek_arguments(double position);

// SetVolume on the Master channel to `volume`, on the renderer's own scale.
std::string set_volume_arguments(long volume);

struct PositionInfo {
  std::optional<double> position;  // RelTime
  std::optional<double> duration;  // TrackDuration; none for 0, "" or NOT_IMPLEMENTED
};

// What a GetPositionInfo answer says.
PositionInfo read_position_info(std::string_view answer);

// CurrentVolume of a GetVolume answer divided by `maximum`, at most 1;
// nullopt when the answer holds no whole number of 0 or more.
std::optional<double> read_volume_level(std::string_view answer, long maximum);

}  // namespace lumeway
