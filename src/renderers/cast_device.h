// A Google Cast receiver driven over its Cast channel: reports the transport
// state, position and volume, loads a video into the default media receiver
// (launching it when needed), sends stop, pause, play and seek, and sets the
// receiver's volume.
//
// Every operation runs under the device's re-entrant lock, so one receiver
// serves one operation at a time and its channel is never used by two
// threads at once. The channel is opened by the first operation and replaced
// by the next one once it has closed.
//
// Answers whose members are of an unexpected kind never crash an operation:
// - a receiver `status` that is not an object, or `applications` that is not
//   a list, lists no application; entries that are not objects are skipped;
// - an application entry counts only with a text `transportId` (without one
//   it cannot be addressed, so it is treated as not running);
// - a media `status` that is not a list is no media status; a first entry
//   that is not an object counts as an empty status;
// - a `playerState` or `idleReason` that is not a text matches no known value;
// - a media status without a `mediaSessionId` (or with null) has no session
//   to command: "nothing is playing on this device";
// - a refusal without a `type` is reported as "Cast device refused the video
//   (no type)"; a `type` that is not a text is written as JSON;
// - a `currentTime`, `duration` or volume `level` that is not a number (or is
//   negative) is not said: null in "status".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "devices/device.h"
#include "renderers/cast_connection.h"
#include "util/json.h"

namespace lumeway {

// The default media receiver, into which videos are loaded.
inline constexpr const char* CAST_APP_ID = "CC1AD845";

// Time-outs in seconds; the defaults are the real ones.
struct CastDeviceTimings {
  CastConnTimings conn;
  double request = 10.0;  // status requests and commands
  double launch = 15.0;   // for the application to be listed after a launch
  double play = 25.0;     // the play loop's deadline
  double min_wait = 0.1;  // each play-loop wait, also past the deadline
};

struct CastLocation {
  std::string host;  // lower case, without IPv6 brackets
  std::uint16_t port;
};

// "cast://<host>[:<port>]" read as a URL's network location: user information
// dropped, port 8009 when absent or 0. Throws std::invalid_argument when
// split_url() cannot read it (a bad port, an unclosed IPv6 bracket).
CastLocation parse_cast_location(const std::string& location);

// The application entry of the default media receiver in a receiver status
// payload, or none.
std::optional<Json> find_media_app(const Json& payload);

// The media SEEK command (resumeState left out: the player keeps playing or
// stays paused); requestId is added when it is sent.
Json cast_seek_payload(const Json& media_session, double position);
// The receiver's SET_VOLUME; requestId is added when it is sent.
Json cast_set_volume_payload(double level);

class CastDevice : public Device {
 public:
  // Cast player state to transport-state word; anything else is "STOPPED".
  static const std::map<std::string, std::string> PLAYER_STATES;

  // Takes the location apart; no network traffic. Throws
  // std::invalid_argument when the port is not a valid port number.
  CastDevice(const std::string& location, const std::optional<std::string>& name = std::nullopt,
             const std::optional<std::string>& model = std::nullopt,
             CastDeviceTimings timings = {});
  ~CastDevice() override;

  DeviceKind kind() const noexcept override { return DeviceKind::cast; }
  std::uint16_t port() const noexcept { return port_; }

  std::string state() override;
  void play_url(const std::string& url, const std::string& title = "X video",
                std::optional<long long> size = std::nullopt) override;
  void control_action(const std::string& action) override;
  // The receiver status gives the volume, the media status the state and
  // the position (advanced by the time since the status while PLAYING).
  PlaybackStatus playback_status() override;
  void seek(double position) override;
  void set_volume(double level) override;

  // Whether a channel is open now; waits for a running operation.
  bool has_open_channel();

 private:
  CastDevice(const std::string& location, const CastLocation& where,
             const std::optional<std::string>& name, const std::optional<std::string>& model,
             CastDeviceTimings timings);

  CastConn& live_connection();
  // The receiver status's payload goes to `receiver` when given.
  std::optional<Json> running_app(CastConn& conn, bool launch, Json* receiver = nullptr);
  // The media session's id and its transport; throws "nothing_playing"
  // without one (and while `must_play` and the player is IDLE).
  std::pair<Json, std::string> current_session(CastConn& conn, bool must_play);
  std::optional<Json> media_status(CastConn& conn, const std::string& transport);

  std::uint16_t port_;
  CastDeviceTimings timings_;
  std::recursive_mutex lock_;
  std::unique_ptr<CastConn> conn_;  // guarded by lock_
};

}  // namespace lumeway
