#include "util/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <system_error>
#include <thread>

#include "util/worker_threads.h"

namespace lumeway {
namespace {

using namespace std::chrono_literals;

// More stack than the address space holds: the system gives no thread.
constexpr std::size_t NO_SUCH_STACK = std::size_t(1) << 50;

void sleep_then_count(std::atomic<int>& count) {
  std::this_thread::sleep_for(50ms);
  ++count;
}

// A Thread that goes (by its scope ending or by another taking its place)
// has waited for its body; the one moved from holds nothing.
TEST(Thread, GoingJoinsTheBody) {
  std::atomic<int> count{0};
  std::atomic<bool> go{false};
  {
    Thread first([&] { sleep_then_count(count); });
    Thread second(std::move(first));
    EXPECT_FALSE(first.joinable());
    EXPECT_TRUE(second.joinable());
    second = Thread(
        [&] {
          auto give_up = std::chrono::steady_clock::now() + 10s;
          while (!go && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(1ms);
          ++count;
        },
        256 * 1024);
    EXPECT_EQ(count.load(), 1) << "the replaced thread was joined";
    go = true;
  }
  EXPECT_EQ(count.load(), 2);
}

TEST(Thread, NoThreadToBeHadThrows) {
  bool ran = false;
  EXPECT_THROW(Thread([&] { ran = true; }, NO_SUCH_STACK), std::system_error);
  EXPECT_FALSE(ran);
}

// A job the system gives no thread for comes back to the caller, untouched,
// with the reason, so that it can serve the job itself.
TEST(WorkerThreads, JobWithoutAThreadIsLeftToTheCaller) {
  WorkerThreads workers(NO_SUCH_STACK);
  int ran = 0;
  std::function<void()> job = [&] { ++ran; };
  std::error_code error;
  EXPECT_FALSE(workers.start(std::move(job), &error));
  EXPECT_TRUE(error);
  ASSERT_TRUE(job);
  job();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(workers.held(), 0u);
}

TEST(WorkerThreads, EndWaitsForEveryJob) {
  std::atomic<int> count{0};
  {
    WorkerThreads workers(1024 * 1024);
    for (int i = 0; i < 4; ++i) {
      std::function<void()> job = [&] { sleep_then_count(count); };
      ASSERT_TRUE(workers.start(std::move(job)));
    }
  }
  EXPECT_EQ(count.load(), 4);

  WorkerThreads workers;
  std::function<void()> job = [&] { sleep_then_count(count); };
  ASSERT_TRUE(workers.start(std::move(job)));
  workers.join_all();
  EXPECT_EQ(count.load(), 5);
  EXPECT_EQ(workers.held(), 0u);
}

// A long session's jobs one after another: the finished threads are joined
// on later starts, so the threads held stay few however many jobs ran.
TEST(WorkerThreads, FinishedThreadsAreReapedOnLaterStarts) {
  WorkerThreads workers;
  for (int i = 0; i < 50; ++i) {
    std::atomic<bool> done{false};
    std::function<void()> job = [&] { done = true; };
    ASSERT_TRUE(workers.start(std::move(job)));
    auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(done);
  }
  // A thread marks itself finished a moment after its job is done, and on a
  // busy machine several may lag; further starts reap them all. Without
  // reaping, more than 50 would be held here.
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < give_up) {
    std::function<void()> job = [] {};
    ASSERT_TRUE(workers.start(std::move(job)));
    if (workers.held() <= 2) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(workers.held(), 2u);
}

}  // namespace
}  // namespace lumeway
