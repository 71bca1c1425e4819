// The messages between a host and the proxy process, over the local control
// socket: one request line, one answer line, each a JSON object.
//
//   request: {"upstream": <web address>, "tv_host": <device address>}
//   answer:  {"ok": true, "url": <proxy address>, "size": <bytes, when known>}
//            {"ok": false, "error": <text>, "code": <text or null>}
//
// Both sides treat what they read as untrusted: a line longer than
// MAX_CONTROL_BYTES, text that is not such an object, or members of the
// wrong kind are refused.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lumeway {

// Longest control line, its "\n" included.
inline constexpr std::size_t MAX_CONTROL_BYTES = 4096;
// Time for a whole exchange: connecting, writing and reading the answer.
inline constexpr double CONTROL_TIMEOUT_SECONDS = 2;
// An answer that takes longer (a device name that resolves slowly) is
// waited for this long in all, as long as the proxy answers a second,
// empty request (a probe) within CONTROL_TIMEOUT_SECONDS: only a proxy that
// answers neither is stuck.
inline constexpr double CONTROL_SLOW_ANSWER_SECONDS = 30;

class ControlMessageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ControlRequest {
  std::string upstream;
  std::string tv_host;
};

struct ControlAnswer {
  bool ok = false;
  std::string url;    // when ok
  std::string error;  // when not ok
  std::optional<std::string> code;
  // When ok: the video's length, if an earlier transfer of it told it.
  std::optional<long long> size;
};

// Each text ends in "\n". Throws ControlMessageError when the line would be
// longer than MAX_CONTROL_BYTES.
std::string control_request_line(const ControlRequest& request);
std::string control_answer_line(const ControlAnswer& answer);

// `line` without its "\n". Throw ControlMessageError on anything else than
// the shapes above.
ControlRequest parse_control_request(std::string_view line);
ControlAnswer parse_control_answer(std::string_view line);

}  // namespace lumeway
