#include "host/main_loop.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "base/log.h"
#include "host/channel.h"
#include "host/dispatch.h"
#include "net/curl_easy.h"
#include "store/report_sync_process.h"

namespace lumeway {
namespace {

// Workers whose reply is not written yet; the process ends once none is.
class InFlight {
 public:
  void begin() {
    std::lock_guard<std::mutex> guard(lock_);
    ++count_;
  }
  void end() {
    std::lock_guard<std::mutex> guard(lock_);
    if (--count_ == 0) done_.notify_all();
  }
  void wait_none() {
    std::unique_lock<std::mutex> guard(lock_);
    done_.wait(guard, [&] { return count_ == 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable done_;
  int count_ = 0;
};

struct Job {
  Json msg;
  Host* host;
  InFlight* in_flight;
};

void run_job(Job& job) {
  worker(std::move(job.msg), *job.host);
  job.in_flight->end();
}

#ifndef _WIN32
// A worker's stack: the 1 MiB that every thread has on Windows, where the
// same code runs. The 8 MiB default makes each request map and unmap a fresh
// stack once a few workers overlap (the C library caches only 40 MiB of
// stacks); 1 MiB stacks are reused from that cache.
constexpr std::size_t WORKER_STACK_BYTES = 1024 * 1024;

void* run_worker(void* arg) {
  std::unique_ptr<Job> job(static_cast<Job*>(arg));
  run_job(*job);
  return nullptr;
}

// Starts a detached worker thread; false when the system has none to give.
bool spawn_worker(Job& job) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, WORKER_STACK_BYTES);
  auto owned = std::make_unique<Job>(std::move(job));
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run_worker, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    job = std::move(*owned);
    log("cannot start a worker thread:", std::system_error(rc, std::generic_category()));
    return false;
  }
  owned.release();  // the thread owns it now
  return true;
}
#else
bool spawn_worker(Job& job) {
  // Shared, so that the message is still here when no thread could start.
  auto owned = std::make_shared<Job>(std::move(job));
  try {
    std::thread([owned] { run_job(*owned); }).detach();
    return true;
  } catch (const std::system_error& e) {
    job = std::move(*owned);
    log("cannot start a worker thread:", e);
    return false;
  }
}
#endif

// A "ping" reads nothing and waits on nothing: it is answered here, where a
// thread of its own (stack, malloc arena) would cost more than the reply and
// is most of what a browser's one-shot "ping" pays over a bare process.
bool answer_now(const Json& msg) {
  if (!msg.is_object()) return false;
  auto type = msg.find("type");
  return type != msg.end() && *type == "ping";
}

void start_worker(Json msg, Host& host, InFlight& in_flight) {
  if (answer_now(msg)) {
    worker(std::move(msg), host);
    return;
  }
  in_flight.begin();
  Job job{std::move(msg), &host, &in_flight};
  // No thread to be had: serve it here rather than lose the reply.
  if (!spawn_worker(job)) run_job(job);
}

}  // namespace

int run_host(Host& host) {
  set_binary_mode();
  // The HTTP client sets itself up on its first web request (thread-safe),
  // which keeps about 2 ms of TLS library set-up off every start. On Windows
  // that set-up also starts Winsock, which the discovery sockets need first.
#ifdef _WIN32
  curl_global_setup();
#endif
  // The site resolvers are set up on the first page address to resolve
  // (SiteResolvers), which keeps compiling their patterns off every start.
  // Uploads run in a process of their own (the browser may end this one
  // right after a reply); most starts have nothing to upload.
  start_pending_report_sync(host.store(), host.helper_program());
  InFlight in_flight;
  for (;;) {
    std::optional<Json> msg;
    try {
      msg = read_message(0);
    } catch (const BadMessage& e) {
      log("closing, bad message:", e);
      break;
    }
    if (!msg) break;
    start_worker(std::move(*msg), host, in_flight);
  }
  // A proxied playback lives in the proxy process; only the replies of
  // requests already read are waited for.
  in_flight.wait_none();
  return 0;
}

}  // namespace lumeway
