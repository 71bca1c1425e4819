// What every device object offers, whether a DLNA renderer or a Cast
// receiver; the rest of the host handles devices only through this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lumeway {

enum class DeviceKind { dlna, cast };

// Where a Cast receiver listens when its announcement names no port.
inline constexpr std::uint16_t CAST_DEFAULT_PORT = 8009;

// Attributes fixed at construction.
struct DeviceInfo {
  std::string location;  // cache key: description address or "cast://<ip>:<port>"
  std::string name;
  std::string host;
  std::string manufacturer;
  std::string model_name;
  int max_short_side = 720;
  bool prefers_direct = false;
};

// What a device answers to an action it does not offer (code
// "device_unsupported").
inline constexpr const char* DEVICE_CANNOT_MESSAGE = "this TV cannot do that";

// A seek target must lie below this many seconds (one hundred hours).
inline constexpr double MAX_SEEK_SECONDS = 360000;

// Where the video is and how loud it plays; a member is nullopt when the
// device does not say (nothing loaded, a live stream, an action it lacks).
struct PlaybackStatus {
  std::string state;               // as state() gives it
  std::optional<double> position;  // seconds played
  std::optional<double> duration;  // seconds
  std::optional<double> volume;    // the device's level, 0 to 1
};

class Device {
 public:
  virtual ~Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  virtual DeviceKind kind() const noexcept = 0;
  // "cast" or "dlna", as reports and diagnostics write the kind.
  const char* kind_word() const noexcept { return kind() == DeviceKind::cast ? "cast" : "dlna"; }

  const std::string& location() const noexcept { return info_.location; }
  const std::string& name() const noexcept { return info_.name; }
  const std::string& host() const noexcept { return info_.host; }
  const std::string& manufacturer() const noexcept { return info_.manufacturer; }
  const std::string& model_name() const noexcept { return info_.model_name; }
  int max_short_side() const noexcept { return info_.max_short_side; }
  bool prefers_direct() const noexcept { return info_.prefers_direct; }

  // A transport-state word ("PLAYING", "PAUSED_PLAYBACK", "STOPPED", ...).
  virtual std::string state() = 0;
  // Returns once the device reports that it plays; throws otherwise. `size`
  // is the video's length in bytes, when known.
  virtual void play_url(const std::string& url, const std::string& title = "X video",
                        std::optional<long long> size = std::nullopt) = 0;
  // "stop", "pause" or "play"; anything else throws CodedError "bad_request".
  virtual void control_action(const std::string& action) = 0;

  // The state with position, duration and volume, in at most three device
  // requests. Only a failure of the state request fails it.
  virtual PlaybackStatus playback_status() { return {state(), {}, {}, {}}; }
  // Seconds from the start (0 <= position < MAX_SEEK_SECONDS, checked by the
  // caller). CodedError "nothing_playing" while stopped or with nothing loaded.
  virtual void seek(double position);
  // 0 to 1, checked by the caller.
  virtual void set_volume(double level);

 protected:
  explicit Device(DeviceInfo info) : info_(std::move(info)) {}

 private:
  DeviceInfo info_;
};

}  // namespace lumeway
