// A host for the client's channel tests: reads request frames from standard
// input and acts on each request's "act":
//   (none)   sends the request's own bytes back as the reply
//   whoami   replies with its arguments and working folder
//   silent   sends nothing
//   exit     ends at once with status "code", sending nothing
//   linger   stays 3 s after its input closes, as a host serving a TV does
// It ends when its input closes.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "base/channel_frame.h"
#include "util/json.h"
#include "util/stream_io.h"

namespace {

bool read_exactly(char* data, std::size_t n) {
  while (n > 0) {
    long got = lumeway::read_some(0, data, n);
    if (got <= 0) return false;
    data += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

void write_all(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    long n = lumeway::write_some(1, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::exit(4);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  lumeway::use_binary_standard_streams();
  bool linger = false;
  for (;;) {
    std::uint32_t size = 0;
    if (!read_exactly(reinterpret_cast<char*>(&size), sizeof size)) break;
    if (size > lumeway::MAX_FRAME_BYTES) return 2;
    std::string body(size, '\0');
    if (!read_exactly(body.data(), size)) return 2;
    lumeway::Json request = lumeway::parse_json_or_discarded(body);
    if (!request.is_object()) return 2;
    std::string act = request.value("act", "");
    if (act.empty()) {
      write_all(lumeway::frame_bytes(body));
    } else if (act == "whoami") {
      lumeway::Json args = lumeway::Json::array();
      for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
      std::u8string cwd = std::filesystem::current_path().u8string();
      lumeway::Json reply = {{"ok", true},
                             {"id", request["id"]},
                             {"args", args},
                             {"cwd", std::string(cwd.begin(), cwd.end())}};
      write_all(lumeway::frame_bytes(lumeway::to_json_text(reply)));
    } else if (act == "exit") {
      return request.value("code", 1);
    } else if (act == "linger") {
      linger = true;
    }
  }
  if (linger) std::this_thread::sleep_for(std::chrono::seconds(3));
  return 0;
}
