/*
 * Turns a device's status into a JSON reply, and request members into checked numbers. An absent
 * member throws at once, while one of the wrong kind comes back empty, so that each caller words
 * its own range error.
 */
#include "host/playback_members.h"

#include <cmath>
#include <optional>

#include "base/coded_error.h"

namespace lumeway {
namespace {

Json number_or_null(const std::optional<double>& value) { return value ? Json(*value) : Json(); }

// The member as a finite number; MissingMember when absent.
std::optional<double> number_member(const Json& msg, const char* name) {
  if (!msg.contains(name)) throw MissingMember(name);
  const Json& value = msg[name];
  if (!value.is_number()) return std::nullopt;
  double number = value.get<double>();
  // NaN must stop here: it compares false with everything, so the callers' range tests would let
  // it through.
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

}  // namespace

Json status_reply(const Device& tv, const PlaybackStatus& status) {
  Json reply = {{"ok", true}, {"tv", tv.name()}, {"ip", tv.host()}};
  reply["state"] = status.state;
  std::optional<double> position = status.position;
  if (status.state == "STOPPED" || status.state == "NO_MEDIA_PRESENT") position.reset();
  // Rounds to whole milliseconds: 12.34567 becomes 12345.67, then 12346, then 12.346.
  if (position) position = std::round(*position * 1000) / 1000;
  reply["position"] = number_or_null(position);
  reply["duration"] = number_or_null(status.duration);
  reply["volume"] = number_or_null(status.volume);
  return reply;
}

double seek_position(const Json& msg) {
  std::optional<double> position = number_member(msg, "position");
  if (!position || *position < 0 || *position >= MAX_SEEK_SECONDS) {
    throw CodedError("'position' must be a number of seconds from 0 up to 360000 (not included)",
                     ErrorCode::bad_request);
  }
  return *position;
}

double volume_level(const Json& msg) {
  std::optional<double> level = number_member(msg, "level");
  // The empty test comes first because the comparisons dereference the value. Both ends are
  // accepted: 0 and 1 pass, 1.01 throws.
  if (!level || *level < 0 || *level > 1) {
    throw CodedError("'level' must be a number from 0 to 1", ErrorCode::bad_request);
  }
  return *level;
}

}  // namespace lumeway
