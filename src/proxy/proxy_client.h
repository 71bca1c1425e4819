// The host's side of the proxy process: `proxy_url_for` asks the running
// proxy process for an address, and starts one when none answers.
//
// 1. Ask over the control socket. An answer ends the call: its address, or
//    its failure as a CodedError. An answer slower than the control time-out
//    is waited for while the proxy answers a probe: it is busy with this
//    request (a device name that resolves slowly), not stuck, and it may be
//    relaying other devices' videos; one still missing after
//    CONTROL_SLOW_ANSWER_SECONDS fails the call, and the proxy stays.
// 2. Nobody listens (no socket file, a stale one, a process that died or
//    closed without answering): start a proxy process. One that accepts but
//    answers neither the request nor the probe within the control time-out
//    is stuck, and is ended first (when it is this user's own proxy
//    process), since it holds the lock that a new one needs.
// 3. Ask again every PROXY_START_POLL for up to PROXY_START_WAIT. Still no
//    answer: the call fails with code "playback_failed", and the log says why.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "proxy/proxy_control.h"

namespace lumeway {

inline constexpr auto PROXY_START_WAIT = std::chrono::milliseconds(2000);
inline constexpr auto PROXY_START_POLL = std::chrono::milliseconds(20);

// What one attempt to ask the proxy process came to.
struct ProxyExchange {
  // `slow`: alive, but no answer to this request in time.
  enum class Outcome { answered, nobody, silent, slow } outcome = Outcome::nobody;
  ControlAnswer answer;  // when answered
  std::string why;       // when not
};

struct ProxyClientSeams {
  std::function<ProxyExchange(const ControlRequest&)> ask;
  // Throws with the system's reason when no process can be started.
  std::function<void()> start_proxy;
  std::function<void()> end_silent_proxy;
  std::function<void(std::chrono::milliseconds)> pause;
};

// A proxy address and, when the proxy process already knows it from an
// earlier transfer of the same video, the video's length: known at no cost,
// so strict TVs can be told the size without a request to the upstream.
struct ProxyAddress {
  ProxyAddress(std::string address, std::optional<long long> length = std::nullopt)
      : url(std::move(address)), size(length) {}
  std::string url;
  std::optional<long long> size;
};

// The real seams: the control socket and lock in `data_folder`, a proxy
// started from `helper_program` (none is started when it is empty).
ProxyClientSeams process_proxy_seams(const std::filesystem::path& data_folder,
                                     const std::string& helper_program);

// As described above. Throws CodedError "the video address is not a web
// address" ("bad_request") before anything else for a scheme other than
// http or https.
ProxyAddress request_proxy_url(const std::string& upstream, const std::string& tv_host,
                               const ProxyClientSeams& seams);

// The play flow's side: request_proxy_url with the real seams.
class ProxyClient {
 public:
  ProxyClient(const std::filesystem::path& data_folder, const std::string& helper_program);
  ProxyAddress proxy_url_for(const std::string& upstream, const std::string& tv_host) const;

 private:
  ProxyClientSeams seams_;
};

}  // namespace lumeway
