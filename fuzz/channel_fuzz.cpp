// The browser channel: frames read from a byte stream, each object handled
// and its reply written in our text form. Devices are faked: a location
// "fake:<c><rest>" makes a device (DLNA, or Cast for "cast://fake:...")
// whose answers the letter <c> picks; "cast" requests resolve their `url`
// text as post data and never leave the process. Every other location fails
// like an unreachable device.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/coded_error.h"
#include "devices/registry.h"
#include "host/channel.h"
#include "host/dispatch.h"
#include "host/host.h"
#include "host/play_flow.h"
#include "proxy/lan_proxy.h"
#include "resolver/syndication_walk.h"
#include "util/json.h"

namespace {

using lumeway::CodedError;
using lumeway::Device;
using lumeway::DeviceInfo;
using lumeway::DeviceKind;
using lumeway::ErrorCode;
using lumeway::Json;

class ScriptedDevice : public Device {
 public:
  ScriptedDevice(DeviceKind kind, DeviceInfo info, char mood)
      : Device(std::move(info)), kind_(kind), mood_(mood) {}

  DeviceKind kind() const noexcept override { return kind_; }

  std::string state() override {
    misbehave();
    return location().substr(location().find(':') + 1);
  }
  void play_url(const std::string& url, const std::string&, std::optional<long long>) override {
    misbehave();
    if (mood_ == 'd' && url.find("192.0.2.9") == std::string::npos) {
      throw CodedError("refused the direct address", ErrorCode::playback_failed);
    }
  }
  void control_action(const std::string& action) override {
    if (action != "stop" && action != "pause" && action != "play") {
      throw CodedError("unknown action " + action, ErrorCode::bad_request);
    }
    misbehave();
  }

 private:
  void misbehave() const {
    switch (mood_) {
      case 'u':
        throw CodedError("Cast device did not answer in time", ErrorCode::device_unreachable);
      case 'p':
        throw CodedError("TV did not start playback in time", ErrorCode::playback_failed);
      case 'n':
        throw CodedError("nothing is playing on this device", ErrorCode::nothing_playing);
      case 'x':
        throw std::runtime_error("Operation timed out");
      default:
        return;
    }
  }

  DeviceKind kind_;
  char mood_;
};

std::shared_ptr<Device> make_fake(DeviceKind kind, const std::string& location,
                                  const std::optional<std::string>& name) {
  std::string_view rest(location);
  if (kind == DeviceKind::cast) rest.remove_prefix(std::min(rest.size(), sizeof("cast://") - 1));
  if (!rest.starts_with("fake:")) throw std::runtime_error("no device here");
  DeviceInfo info;
  info.location = location;
  info.name = name.value_or(location);
  info.host = "192.0.2.1";
  info.prefers_direct = kind == DeviceKind::cast;
  char mood = rest.size() > 5 ? rest[5] : '-';
  return std::make_shared<ScriptedDevice>(kind, std::move(info), mood);
}

lumeway::RegistryDeps fake_registry_deps() {
  return lumeway::RegistryDeps{
      [] { return std::vector<std::string>{}; }, [] { return std::vector<lumeway::CastRecord>{}; },
      [](const std::string& location) {
        return make_fake(DeviceKind::dlna, location, std::nullopt);
      },
      [](const std::string& location, const std::optional<std::string>& name,
         const std::optional<std::string>&) {
        return make_fake(DeviceKind::cast, location, name);
      }};
}

// The play flow with its network parts replaced: the post data is the
// request's own `url` text, the proxy is an address that is never served.
lumeway::PlayDeps offline_play_deps(const lumeway::Host& host) {
  lumeway::PlayDeps deps = host.play_deps();
  deps.resolve_video = [](const std::string& url) { return lumeway::video_from_answer(url); };
  deps.proxy_url_for = [](const std::string& upstream, const std::string&) {
    lumeway::require_web_address(upstream);
    return std::string("http://192.0.2.9:8000/AAAAAAAAAAA.mp4");
  };
  return deps;
}

Json handle_offline(const Json& msg, lumeway::Host& host) {
  auto type = msg.find("type");
  if (type == msg.end() || *type != "cast") return lumeway::handle(msg, host);
  auto location = msg.find("location");
  auto tv = host.registry().pick_tv(location == msg.end() ? Json() : *location);
  return lumeway::play_request(msg, *tv, offline_play_deps(host));
}

std::string& data_folder() {
  static std::string folder;
  return folder;
}

void remove_data_folder() {
  std::error_code ec;
  std::filesystem::remove_all(data_folder(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A memory file system when there is one: "settings" saves (with fsync)
  // at every run, which a disk would make the slowest part of the target.
  std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = base + "/lumeway-fuzz-XXXXXX";
  if (mkdtemp(pattern.data())) {
    data_folder() = pattern;
    std::atexit(remove_data_folder);
  }
  // Log lines go to stderr: run with -close_fd_mask=2 to keep them off the
  // fuzzer's own output (libFuzzer then still reports findings).
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = memfd_create("channel", 0);
  if (fd < 0) return 0;
  if (size && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  ::lseek(fd, 0, SEEK_SET);
  // A host of its own per input: its device cache never outgrows one input.
  // No update check and no report uploads: no web request.
  lumeway::Host host(lumeway::HostSettings{
      lumeway::StoreConfig{data_folder(), "", ""}, fake_registry_deps(), "", {}});
  for (int frames = 0; frames < 64; ++frames) {
    std::optional<Json> msg;
    try {
      msg = lumeway::read_message(fd);
    } catch (const lumeway::BadMessage&) {
      break;
    }
    if (!msg) break;
    if (!msg->is_object()) continue;
    Json reply;
    try {
      reply = handle_offline(*msg, host);
    } catch (const std::exception& e) {
      reply = lumeway::error_reply(e);
    }
    if (!reply.is_object() || !reply["ok"].is_boolean()) std::abort();
    if (reply["ok"] == false && !reply["code"].is_null() && !reply["code"].is_string()) {
      std::abort();
    }
    auto id = msg->find("id");
    reply["id"] = id == msg->end() ? Json() : *id;
    std::string text = lumeway::to_json_text(reply);
    for (unsigned char c : text) {
      if (c >= 0x80) std::abort();  // replies are pure ASCII
    }
  }
  ::close(fd);
  return 0;
}
