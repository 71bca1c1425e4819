/*
 * Idle connections sit in one deque under one mutex, ordered by when they were given back. give()
 * appends at the back and take() searches from there, so the front ages out first. Expiry runs
 * only inside these two calls, so an unused pool holds its connections past their limit.
 */
#include "proxy/upstream_pool_posix.h"

#include <algorithm>
#include <utility>

namespace lumeway {

// The caller must hold lock_. Stopping at the first young entry is enough because the front is
// oldest.
void UpstreamPool::expire(SteadyClock::time_point now, std::deque<Idle>& out) {
  while (!idle_.empty() && now - idle_.front().since >= limits_.idle) {
    out.push_back(std::move(idle_.front()));
    idle_.pop_front();
  }
}

std::unique_ptr<UpstreamConnection> UpstreamPool::take(const std::string& origin) {
  // Each pass removes one entry for the origin, so dead connections run out and the loop ends.
  for (;;) {
    std::deque<Idle> dropped;
    std::unique_ptr<UpstreamConnection> found;
    {
      std::lock_guard<std::mutex> guard(lock_);
      expire(SteadyClock::now(), dropped);
      auto newest = std::find_if(idle_.rbegin(), idle_.rend(),
                                 [&](const Idle& idle) { return idle.origin == origin; });
      if (newest == idle_.rend()) return nullptr;
      found = std::move(newest->connection);
      // A reverse iterator's base() is one element further on, hence the next().
      idle_.erase(std::next(newest).base());
    }
    // Checked outside the lock: the origin may have closed it while idle.
    if (found->idle_and_open()) return found;
  }
}

void UpstreamPool::give(const std::string& origin, std::unique_ptr<UpstreamConnection> connection) {
  if (!connection || limits_.per_origin == 0 || limits_.total == 0) return;
  // Declared before the guard, so destroyed after it has unlocked.
  std::deque<Idle> dropped;
  std::lock_guard<std::mutex> guard(lock_);
  auto now = SteadyClock::now();
  expire(now, dropped);
  auto same = std::count_if(idle_.begin(), idle_.end(),
                            [&](const Idle& idle) { return idle.origin == origin; });
  if (static_cast<std::size_t>(same) >= limits_.per_origin) {
    auto oldest = std::find_if(idle_.begin(), idle_.end(),
                               [&](const Idle& idle) { return idle.origin == origin; });
    dropped.push_back(std::move(*oldest));
    idle_.erase(oldest);
  }
  // An eviction above already made room, so at most one connection is dropped for the limits.
  if (idle_.size() >= limits_.total) {
    dropped.push_back(std::move(idle_.front()));
    idle_.pop_front();
  }
  idle_.push_back(Idle{origin, std::move(connection), now});
}

std::size_t UpstreamPool::idle_count() {
  std::lock_guard<std::mutex> guard(lock_);
  return idle_.size();
}

}  // namespace lumeway
