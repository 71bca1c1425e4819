// Control lines from a local peer: a request either parses or is refused,
// and what parses is written back to the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxy/proxy_control.h"

using namespace lumeway;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  try {
    ControlRequest request = parse_control_request(line);
    std::string again = control_request_line(request);
    ControlRequest back =
        parse_control_request(std::string_view(again).substr(0, again.size() - 1));
    if (back.upstream != request.upstream || back.tv_host != request.tv_host) std::abort();
  } catch (const ControlMessageError&) {
  }
  try {
    (void)parse_control_answer(line);
  } catch (const ControlMessageError&) {
  }
  return 0;
}
