// Threads for jobs that each run once, owned by whoever must outlive them:
// every thread is joined, the finished ones on later starts (so that a long
// session does not pile them up) and the rest by join_all or the destructor.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <system_error>

#include "util/thread.h"

namespace lumeway {

class WorkerThreads {
 public:
  // Each thread gets `stack_bytes` of stack (0: the system's default).
  explicit WorkerThreads(std::size_t stack_bytes = 0);
  // join_all().
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Runs `job` on a new thread, after joining the threads that have
  // finished. False when the system gives no thread: `job` is then left as
  // it was, for the caller to run itself, and `error` (when given) says why.
  bool start(std::function<void()>&& job, std::error_code* error = nullptr);

  // Waits until every job started has ended. Jobs may not start more jobs
  // while it waits.
  void join_all();

  // Threads not joined yet (running, or finished since the last start).
  std::size_t held();

 private:
  struct Worker {
    Thread thread;
    bool finished = false;
  };

  void reap();

  std::size_t stack_bytes_;
  std::mutex lock_;
  std::list<Worker> workers_;
};

}  // namespace lumeway
