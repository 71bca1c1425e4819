#include "host/main_loop.h"

#include <functional>
#include <system_error>

#include "base/log.h"
#include "host/channel.h"
#include "host/dispatch.h"
#include "store/report_sync_process.h"

namespace lumeway {
namespace {

// A "ping" reads nothing and waits on nothing: it is answered here, where a
// thread of its own (stack, malloc arena) would cost more than the reply and
// is most of what a browser's one-shot "ping" pays over a bare process.
bool answer_now(const Json& msg) {
  if (!msg.is_object()) return false;
  auto type = msg.find("type");
  return type != msg.end() && *type == "ping";
}

void start_worker(Json msg, Host& host) {
  if (answer_now(msg)) {
    worker(std::move(msg), host);
    return;
  }
  std::function<void()> job = [msg = std::move(msg), &host]() mutable {
    worker(std::move(msg), host);
  };
  std::error_code error;
  if (host.workers().start(std::move(job), &error)) return;
  // No thread to be had: serve it here rather than lose the reply.
  log("cannot start a worker thread:", std::system_error(error));
  job();
}

}  // namespace

int run_host(Host& host) {
  set_binary_mode();
  // The HTTP client sets itself up on its first web request (thread-safe),
  // which keeps about 2 ms of TLS library set-up off every start; Winsock is
  // started by the host's SocketLibrary.
  // The site resolvers are set up on the first page address to resolve
  // (SiteResolvers), which keeps compiling their patterns off every start.
  // Uploads run in a process of their own (the browser may end this one
  // right after a reply); most starts have nothing to upload.
  start_pending_report_sync(host.store(), host.helper_program(), host.report_sync_times().interval);
  for (;;) {
    std::optional<Json> msg;
    try {
      msg = read_message(0);
    } catch (const BadMessage& e) {
      log("closing, bad message:", e);
      break;
    }
    if (!msg) break;
    start_worker(std::move(*msg), host);
  }
  // A proxied playback lives in the proxy process; only the replies of
  // requests already read are waited for.
  host.workers().join_all();
  return 0;
}

}  // namespace lumeway
