// The browser channel: frames read from a byte stream, each object handled
// (with no devices on the network) and its reply written in our text form.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "devices/registry.h"
#include "host/channel.h"
#include "host/dispatch.h"
#include "util/json.h"

namespace {

lumeway::DeviceRegistry& no_devices() {
  static lumeway::DeviceRegistry registry(lumeway::RegistryDeps{
      [] { return std::vector<std::string>{}; },
      [] { return std::vector<lumeway::CastRecord>{}; },
      [](const std::string&) -> std::shared_ptr<lumeway::Device> {
        throw std::runtime_error("no device here");
      },
      [](const std::string&, const std::optional<std::string>&,
         const std::optional<std::string>&) -> std::shared_ptr<lumeway::Device> {
        throw std::runtime_error("no device here");
      }});
  return registry;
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
    setenv("LUMEWAY_DATA_DIR", pattern.c_str(), 1);
    std::atexit(remove_data_folder);
  }
  setenv("LUMEWAY_UPDATE_URL", "", 1);
  setenv("LUMEWAY_SERVER", "http://127.0.0.1:9", 1);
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
  for (int frames = 0; frames < 64; ++frames) {
    std::optional<lumeway::Json> msg;
    try {
      msg = lumeway::read_message(fd);
    } catch (const lumeway::BadMessage&) {
      break;
    }
    if (!msg) break;
    if (!msg->is_object()) continue;
    const auto type = msg->value("type", lumeway::Json());
    // Only requests that stay on this machine: no discovery, no web requests.
    if (type == "devices" || type == "update") continue;
    lumeway::Json reply;
    try {
      reply = lumeway::handle(*msg, no_devices());
    } catch (const std::exception& e) {
      reply = lumeway::error_reply(e);
    }
    auto id = msg->find("id");
    reply["id"] = id == msg->end() ? lumeway::Json() : *id;
    std::string text = lumeway::to_json_text(reply);
    for (unsigned char c : text) {
      if (c >= 0x80) std::abort();  // replies are pure ASCII
    }
  }
  ::close(fd);
  return 0;
}
