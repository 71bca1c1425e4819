#include "proxy/proxy_thread.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>

#include "util/no_destructor.h"

namespace lumeway {
namespace {

// A thread that has finished its connection waits this long for the next
// one before it ends. A TV seeking through a video opens connection after
// connection; a waiting thread takes each one at once, without the cost of
// making a thread (and its first touch of a fresh stack) every time.
constexpr auto IDLE_THREAD_WAIT = std::chrono::seconds(5);

struct PthreadAttr {
  pthread_attr_t attr;
  PthreadAttr() { pthread_attr_init(&attr); }
  ~PthreadAttr() { pthread_attr_destroy(&attr); }
};

// Bodies handed to waiting threads. Threads are made only when none waits,
// so there are never more of them than connections served at once.
class WaitingThreads {
 public:
  // True when a waiting thread took `body`.
  bool hand_over(std::function<void()>& body) {
    std::lock_guard<std::mutex> guard(lock_);
    if (waiting_ <= queued_.size()) return false;
    queued_.push_back(std::move(body));
    ready_.notify_one();
    return true;
  }

  // The next body for a thread that has finished one; empty when none came
  // in time (the thread then ends).
  std::function<void()> next() {
    std::unique_lock<std::mutex> guard(lock_);
    ++waiting_;
    ready_.wait_for(guard, IDLE_THREAD_WAIT, [this] { return !queued_.empty(); });
    --waiting_;
    if (queued_.empty()) return {};
    std::function<void()> body = std::move(queued_.front());
    queued_.pop_front();
    return body;
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::size_t waiting_ = 0;
  std::deque<std::function<void()>> queued_;
};

// Never destroyed: threads wait on it while the process exits.
WaitingThreads& waiting_threads() {
  static NoDestructor<WaitingThreads> threads;
  return *threads;
}

void run_once(std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    // A connection's failure ends only that connection.
  }
  body = nullptr;  // what it holds (the connection) goes now, not at the next wait
}

void* run_bodies(void* arg) {
  std::unique_ptr<std::function<void()>> first(static_cast<std::function<void()>*>(arg));
  std::function<void()> body = std::move(*first);
  first.reset();
  while (body) {
    run_once(body);
    body = waiting_threads().next();
  }
  return nullptr;
}

}  // namespace

void start_detached_thread(std::function<void()> body) {
  if (waiting_threads().hand_over(body)) return;
  PthreadAttr attr;
  pthread_attr_setdetachstate(&attr.attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr.attr, PROXY_THREAD_STACK);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t id;
  int rc = pthread_create(&id, &attr.attr, run_bodies, owned.get());
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
  (void)owned.release();  // the thread owns it now
}

}  // namespace lumeway
