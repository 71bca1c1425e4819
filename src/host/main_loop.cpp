#include "host/main_loop.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "host/channel.h"
#include "host/dispatch.h"
#include "net/curl_easy.h"
#include "store/log.h"
#include "store/report_upload.h"
#include "video/lan_proxy.h"
#include "video/resolvers.h"

namespace lumeway {
namespace {

constexpr auto PROXY_CHECK_INTERVAL = std::chrono::seconds(5);

void start_worker(Json msg) {
  try {
    std::thread(worker, std::move(msg)).detach();
  } catch (const std::system_error& e) {
    // No thread to be had: serve it here rather than lose the reply.
    log("cannot start a worker thread:", e);
    worker(std::move(msg));
  }
}

}  // namespace

int run_host() {
  set_binary_mode();
  curl_global_setup();
  register_resolvers();
  start_report_sync();
  for (;;) {
    std::optional<Json> msg;
    try {
      msg = read_message(0);
    } catch (const BadMessage& e) {
      log("closing, bad message:", e);
      break;
    }
    if (!msg) break;
    start_worker(std::move(*msg));
  }
  while (proxy_busy()) std::this_thread::sleep_for(PROXY_CHECK_INTERVAL);
  return 0;
}

}  // namespace lumeway
