// A device object that records what it is asked and answers as told.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/coded_error.h"
#include "devices/device.h"
#include "util/json.h"

namespace lumeway::test {

// The recording calls append under lock_, so they may come from several threads. The public
// members are read without it, so read them once the calls that fill them are over.
class FakeDevice : public Device {
 public:
  FakeDevice(DeviceKind kind, DeviceInfo info) : Device(std::move(info)), kind_(kind) {}

  DeviceKind kind() const noexcept override { return kind_; }
  std::string state() override { return state_word; }
  void play_url(const std::string& url, const std::string& title,
                std::optional<long long> size) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      played.emplace_back(url, title);
      sizes.push_back(size);
    }
    // Runs after the lock is released, so the callback may call the device again, and after the
    // recording, so a call that throws here is still listed in played.
    if (on_play) on_play(url);
  }
  void control_action(const std::string& action) override {
    // An unknown word throws before the list is touched, so actions holds accepted words only.
    if (action != "stop" && action != "pause" && action != "play") {
      throw CodedError("unknown action " + action, ErrorCode::bad_request);
    }
    std::lock_guard<std::mutex> g(lock_);
    actions.push_back(action);
  }

  PlaybackStatus playback_status() override {
    // Works on a copy; whatever state was put in playback is overwritten.
    PlaybackStatus status = playback;
    status.state = state_word;
    return status;
  }
  void seek(double position) override {
    std::lock_guard<std::mutex> g(lock_);
    // Shares the list with control_action, which keeps the order across both: seek(12.5) adds
    // "seek 12.5".
    actions.push_back("seek " + to_json_text(Json(position)));
  }
  void set_volume(double level) override {
    std::lock_guard<std::mutex> g(lock_);
    actions.push_back("volume " + to_json_text(Json(level)));
  }

  std::string state_word = "STOPPED";
  PlaybackStatus playback;                          // all but the state, which state_word gives
  std::function<void(const std::string&)> on_play;  // may throw
  std::vector<std::pair<std::string, std::string>> played;
  std::vector<std::optional<long long>> sizes;  // one per play_url
  std::vector<std::string> actions;

 private:
  DeviceKind kind_;
  std::mutex lock_;
};

}  // namespace lumeway::test
