// A device object that records what it is asked and answers as told.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/coded_error.h"
#include "devices/device.h"

namespace lumeway::test {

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
    if (on_play) on_play(url);
  }
  void control_action(const std::string& action) override {
    if (action != "stop" && action != "pause" && action != "play") {
      throw CodedError("unknown action " + action, ErrorCode::bad_request);
    }
    std::lock_guard<std::mutex> g(lock_);
    actions.push_back(action);
  }

  std::string state_word = "STOPPED";
  std::function<void(const std::string&)> on_play;  // may throw
  std::vector<std::pair<std::string, std::string>> played;
  std::vector<std::optional<long long>> sizes;  // one per play_url
  std::vector<std::string> actions;

 private:
  DeviceKind kind_;
  std::mutex lock_;
};

}  // namespace lumeway::test
