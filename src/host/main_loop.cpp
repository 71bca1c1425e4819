#include "host/main_loop.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "host/channel.h"
#include "host/dispatch.h"
#include "net/curl_easy.h"
#include "store/log.h"
#include "store/report_upload.h"
#include "video/lan_proxy.h"

namespace lumeway {
namespace {

constexpr auto PROXY_CHECK_INTERVAL = std::chrono::seconds(5);

#ifndef _WIN32
// A worker's stack: the 1 MiB that every thread has on Windows, where the
// same code runs. The 8 MiB default makes each request map and unmap a fresh
// stack once a few workers overlap (the C library caches only 40 MiB of
// stacks); 1 MiB stacks are reused from that cache.
constexpr std::size_t WORKER_STACK_BYTES = 1024 * 1024;

void* run_worker(void* arg) {
  std::unique_ptr<Json> msg(static_cast<Json*>(arg));
  worker(std::move(*msg));
  return nullptr;
}

// Starts a detached worker thread; false when the system has none to give.
bool spawn_worker(Json& msg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, WORKER_STACK_BYTES);
  auto owned = std::make_unique<Json>(std::move(msg));
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run_worker, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    msg = std::move(*owned);
    log("cannot start a worker thread:", std::system_error(rc, std::generic_category()));
    return false;
  }
  owned.release();  // the thread owns it now
  return true;
}
#else
bool spawn_worker(Json& msg) {
  // Shared, so that the message is still here when no thread could start.
  auto owned = std::make_shared<Json>(std::move(msg));
  try {
    std::thread([owned] { worker(std::move(*owned)); }).detach();
    return true;
  } catch (const std::system_error& e) {
    msg = std::move(*owned);
    log("cannot start a worker thread:", e);
    return false;
  }
}
#endif

void start_worker(Json msg) {
  // No thread to be had: serve it here rather than lose the reply.
  if (!spawn_worker(msg)) worker(std::move(msg));
}

}  // namespace

int run_host() {
  set_binary_mode();
  // The HTTP client sets itself up on its first web request (thread-safe),
  // which keeps about 2 ms of TLS library set-up off every start. On Windows
  // that set-up also starts Winsock, which the discovery sockets need first.
#ifdef _WIN32
  curl_global_setup();
#endif
  // The resolvers register themselves on the first page address to resolve
  // (RESOLVERS()), which keeps compiling their patterns off every start.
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
