// Threads with a small stack, reused, for the proxy's many connection
// threads: most of their memory is the stack, and they need little.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "util/worker_threads.h"

namespace lumeway {

// A thread that has finished its connection waits this long for the next
// one before it ends. A TV seeking through a video opens connection after
// connection; a waiting thread takes each one at once, without the cost of
// making a thread (and its first touch of a fresh stack) every time.
inline constexpr double PROXY_THREAD_IDLE_SECONDS = 5;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t PROXY_THREAD_STACK = 2 * 1024 * 1024;  // sanitizers grow frames
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr std::size_t PROXY_THREAD_STACK = 2 * 1024 * 1024;
#else
inline constexpr std::size_t PROXY_THREAD_STACK = 256 * 1024;
#endif
#else
inline constexpr std::size_t PROXY_THREAD_STACK = 256 * 1024;
#endif

// The connection threads of one proxy. Owned by what outlives every
// transfer (the LanProxy); its end wakes the threads that wait for work and
// joins every thread.
class ProxyThreads {
 public:
  explicit ProxyThreads(double idle_seconds = PROXY_THREAD_IDLE_SECONDS);
  // Ends the threads that wait for work and waits for the bodies still
  // running (their connections must be ending already).
  ~ProxyThreads();
  ProxyThreads(const ProxyThreads&) = delete;
  ProxyThreads& operator=(const ProxyThreads&) = delete;

  // Runs `body` on a thread of PROXY_THREAD_STACK bytes of stack: one that
  // has finished an earlier body and waits for another, or a new one.
  // Throws std::system_error when a new thread is needed and none can be made.
  void start(std::function<void()> body);

 private:
  bool hand_over(std::function<void()>& body);
  std::function<void()> next();
  void run_bodies(std::function<void()> body);

  // Bodies handed to waiting threads. Threads are made only when none waits,
  // so there are never more of them than connections served at once.
  std::chrono::duration<double> idle_wait_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::size_t waiting_ = 0;
  std::deque<std::function<void()>> queued_;
  bool ending_ = false;
  WorkerThreads threads_;
};

}  // namespace lumeway
