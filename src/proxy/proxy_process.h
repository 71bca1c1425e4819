// The proxy process: one per user, shared by every host of that user.
//
// 1. A host that needs a proxy address asks over the control socket in the
//    data folder (proxy_client.h); when nobody answers it starts this
//    program detached, with PROXY_PROCESS_ARG.
// 2. The process takes the exclusive lock "proxy.lock" (writing its pid
//    into it) and only then replaces "proxy.sock" with its own listener; a
//    second one that finds the lock taken by a proxy that serves ends at
//    once, so racing hosts end up with exactly one proxy. A proxy that is
//    ending has removed its socket but holds the lock until it exits: the
//    new one waits for that lock (CLAIM_WAIT at most) instead.
// 3. Each control connection of this user gets one answer: the proxy
//    address for the upstream it names (LanProxy::url_for).
// 4. The process ends by the idle rule: no transfer and IDLE_EXIT_SECONDS
//    without a request or a registration, checked every IDLE_CHECK_SECONDS.
//    It removes its socket file before it lets the lock go.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "net/local_channel.h"
#include "net/unique_fd.h"
#include "proxy/lan_proxy.h"

namespace lumeway {

// The argument that starts this program as the proxy process; the browser
// never passes it.
inline constexpr const char* PROXY_PROCESS_ARG = "--lan-proxy";
inline constexpr const char* PROXY_SOCKET_NAME = "proxy.sock";
inline constexpr const char* PROXY_LOCK_NAME = "proxy.lock";

struct ProxyEndpoint {
  UniqueFd lock;
  LocalListener listener;
};

// Takes the lock in `dir` and listens on its socket; nullopt when another
// process holds the lock. Throws std::system_error.
std::optional<ProxyEndpoint> claim_proxy_endpoint(const std::filesystem::path& dir);

// How long a new proxy process waits for the lock of one that is ending.
inline constexpr auto CLAIM_WAIT = std::chrono::seconds(2);

// claim_proxy_endpoint, waiting up to `wait` while the lock's holder has no
// socket (it is ending, or has not bound its socket yet).
std::optional<ProxyEndpoint> claim_proxy_endpoint_when_free(const std::filesystem::path& dir,
                                                            std::chrono::milliseconds wait);

// Answers one control connection (peer checked, one line read within the
// control time-out) and notes the registration as activity. Never throws.
void serve_control_connection(int fd, LanProxy& proxy) noexcept;

// How often the process looks whether the idle rule lets it end.
inline constexpr double IDLE_CHECK_SECONDS = 5;

// The process's time limits: the real ones unless main was given shorter
// ones for a test.
struct ProxyProcessTimes {
  double idle_exit = IDLE_EXIT_SECONDS;
  double idle_check = IDLE_CHECK_SECONDS;
  double thread_idle = PROXY_THREAD_IDLE_SECONDS;
  ProxyTimeouts timeouts;
};

// The proxy process's entry point for the proxy of `data_folder`; returns the
// exit status.
int run_proxy_process(const std::filesystem::path& data_folder, const ProxyProcessTimes& times);

}  // namespace lumeway
