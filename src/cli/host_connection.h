// Starts lumeway-host the way a browser does (standard input and output as
// the channel, the binary's folder as working directory) and speaks to it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "cli/registration.h"
#include "util/json.h"

namespace lumeway::client {

// The host cannot be started, ended without a reply, went silent or sent
// something that is not a reply.
class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// lumeway-host in the folder of the running program (found from argv0 where
// the system cannot tell the program's own path), UTF-8.
std::string default_host_binary(const std::string& argv0);

// The argument a browser starts the host with: its caller's origin.
inline std::string caller_origin() {
  return "chrome-extension://" + std::string(DEFAULT_EXTENSION_ID) + "/";
}

class HostConnection {
 public:
  // Starts `binary` (UTF-8) in its folder with one argument, a browser's
  // origin, as browsers do. Its standard error goes to ours when show_host_log,
  // else nowhere (every line is in the log file as well). Ignores SIGPIPE in
  // this process, so that a host that went away cannot kill it. Throws
  // HostError.
  HostConnection(const std::string& binary, bool show_host_log);
  ~HostConnection();
  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;

  // Writes one request frame. Throws HostError.
  void send(const Json& request);

  // The body of the first reply whose id equals `id`, waiting at most
  // `timeout` in all; `on_wait` is called about five times a second with the
  // seconds waited so far. Throws HostError.
  std::string wait_reply(const Json& id, std::chrono::milliseconds timeout,
                         const std::function<void(double)>& on_wait = {});

  // Closes the channel as the browser does when a port closes, then waits up
  // to `grace` for the host to end. True when it ended; false when it lives
  // on (it keeps serving a video that a TV fetches through it).
  bool close(std::chrono::milliseconds grace = std::chrono::seconds(2));

 private:
  std::string exit_text();
  // The body of a whole reply buffered so far whose id is `id`; replies to
  // other requests are skipped (counted in `foreign`, a bounded number).
  // Throws HostError for what is not a reply.
  std::optional<std::string> take_reply(const Json& id, int& foreign);

  // The process and the two ends of its channel, as the system names them.
  struct Process;
  std::unique_ptr<Process> process_;
  std::string buffer_;
};

}  // namespace lumeway::client
