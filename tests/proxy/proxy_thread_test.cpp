#include "proxy/proxy_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "util/thread.h"

namespace lumeway {
namespace {

using namespace std::chrono_literals;

// Counts bodies that have started and lets them wait for each other.
struct Meeting {
  std::mutex lock;
  std::condition_variable changed;
  int arrived = 0;
  int finished = 0;

  // True when `count` bodies were inside at once within the time limit.
  bool arrive_and_wait_for(int count) {
    std::unique_lock<std::mutex> guard(lock);
    ++arrived;
    changed.notify_all();
    return changed.wait_for(guard, 10s, [&] { return arrived >= count; });
  }
  void finish() {
    std::lock_guard<std::mutex> guard(lock);
    ++finished;
    changed.notify_all();
  }
  bool wait_finished(int count) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, 20s, [&] { return finished >= count; });
  }
};

// Every body runs at once with the others, whether it gets a thread that
// waited after an earlier body or a new one: a connection never queues
// behind another connection's transfer.
TEST(ProxyThreads, BodiesRunAtOnceInEveryRound) {
  ProxyThreads threads;
  for (int round = 0; round < 3; ++round) {
    constexpr int BODIES = 6;
    Meeting meeting;
    std::atomic<int> met{0};
    for (int i = 0; i < BODIES; ++i) {
      threads.start([&] {
        if (meeting.arrive_and_wait_for(BODIES)) ++met;
        meeting.finish();
      });
    }
    ASSERT_TRUE(meeting.wait_finished(BODIES));
    EXPECT_EQ(met.load(), BODIES) << "round " << round;
  }
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// A joined thread stays listed in /proc for a moment after the join
// returns (long on a busy machine), so counts are taken once such exits
// have settled: the lowest count seen within a short while, and a check
// that waits for the count to come down.
std::size_t settled_thread_count() {
  std::size_t lowest = thread_count();
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(10ms);
    lowest = std::min(lowest, thread_count());
  }
  return lowest;
}

::testing::AssertionResult thread_count_comes_down_to(std::size_t want) {
  auto give_up = std::chrono::steady_clock::now() + 5s;
  std::size_t now = thread_count();
  while (now > want && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
    now = thread_count();
  }
  if (now == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << now << " threads, not " << want;
}

// Bodies one after another (a TV's requests while it seeks) need no new
// thread once the first has finished.
TEST(ProxyThreads, BodiesOneAfterAnotherMakeNoNewThreads) {
  ProxyThreads pool;
  auto run_one = [&] {
    Meeting done;
    pool.start([&] { done.finish(); });
    ASSERT_TRUE(done.wait_finished(1));
    std::this_thread::sleep_for(200ms);  // its thread is waiting for work by now
  };
  run_one();
  std::size_t threads = settled_thread_count();
  for (int i = 0; i < 10; ++i) run_one();
  EXPECT_TRUE(thread_count_comes_down_to(threads));
}

// The end of the pool wakes the threads that wait for work at once (not
// after their idle wait) and joins them: none is left once it is gone.
TEST(ProxyThreads, EndingJoinsWaitingThreadsAtOnce) {
  // A first thread of the process makes TSan start its own.
  Thread([] {}).join();
  std::size_t before = settled_thread_count();
  auto started = std::chrono::steady_clock::now();
  {
    Meeting meeting;  // outlives the pool's threads
    ProxyThreads threads;
    for (int i = 0; i < 3; ++i) {
      threads.start([&] {
        meeting.arrive_and_wait_for(3);
        meeting.finish();
      });
    }
    ASSERT_TRUE(meeting.wait_finished(3));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(thread_count_comes_down_to(before));
}

// A thread that found no new body within the pool's idle wait ends by
// itself while the pool lives on.
TEST(ProxyThreads, AWaitingThreadEndsAfterTheIdleWait) {
  Thread([] {}).join();
  std::size_t before = settled_thread_count();
  ProxyThreads pool(0.2);
  Meeting done;
  pool.start([&] { done.finish(); });
  ASSERT_TRUE(done.wait_finished(1));
  EXPECT_TRUE(thread_count_comes_down_to(before));
}

}  // namespace
}  // namespace lumeway
