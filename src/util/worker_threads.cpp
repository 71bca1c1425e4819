#include "util/worker_threads.h"

#include <memory>
#include <utility>

namespace lumeway {

WorkerThreads::WorkerThreads(std::size_t stack_bytes) : stack_bytes_(stack_bytes) {}

WorkerThreads::~WorkerThreads() { join_all(); }

bool WorkerThreads::start(std::function<void()>&& job, std::error_code* error) {
  reap();
  // Shared with the thread, so that the job is still here when none starts.
  auto slot = std::make_shared<std::function<void()>>(std::move(job));
  std::lock_guard<std::mutex> guard(lock_);
  auto worker = workers_.emplace(workers_.end());
  try {
    // Started under the lock: the thread cannot mark its entry finished
    // before the entry holds it.
    worker->thread = Thread(
        [this, slot, worker] {
          (*slot)();
          *slot = nullptr;  // what the job holds goes now, not when the thread is joined
          std::lock_guard<std::mutex> done(lock_);
          worker->finished = true;
        },
        stack_bytes_);
  } catch (const std::system_error& e) {
    workers_.erase(worker);
    job = std::move(*slot);
    if (error) *error = e.code();
    return false;
  }
  return true;
}

void WorkerThreads::reap() {
  std::list<Worker> finished;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->finished) finished.splice(finished.end(), workers_, it);
      it = next;
    }
  }
  // Joined outside the lock; each has set its flag and only returns now.
}

void WorkerThreads::join_all() {
  for (;;) {
    std::list<Worker> all;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (workers_.empty()) return;
      all.swap(workers_);
    }
    for (Worker& worker : all) worker.thread.join();
  }
}

std::size_t WorkerThreads::held() {
  std::lock_guard<std::mutex> guard(lock_);
  return workers_.size();
}

}  // namespace lumeway
