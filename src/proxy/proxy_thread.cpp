#include "proxy/proxy_thread.h"

#include <chrono>
#include <system_error>
#include <utility>

namespace lumeway {
namespace {

void run_once(std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    // A connection's failure ends only that connection.
  }
  body = nullptr;  // what it holds (the connection) goes now, not at the next wait
}

}  // namespace

ProxyThreads::ProxyThreads(double idle_seconds)
    : idle_wait_(idle_seconds), threads_(PROXY_THREAD_STACK) {}

ProxyThreads::~ProxyThreads() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    ending_ = true;
  }
  ready_.notify_all();
  threads_.join_all();
}

void ProxyThreads::start(std::function<void()> body) {
  if (hand_over(body)) return;
  std::function<void()> loop = [this, first = std::move(body)]() mutable {
    run_bodies(std::move(first));
  };
  std::error_code error;
  if (!threads_.start(std::move(loop), &error)) {
    throw std::system_error(error, "cannot start a proxy thread");
  }
}

bool ProxyThreads::hand_over(std::function<void()>& body) {
  std::lock_guard<std::mutex> guard(lock_);
  if (waiting_ <= queued_.size()) return false;
  queued_.push_back(std::move(body));
  ready_.notify_one();
  return true;
}

// The next body for a thread that has finished one; empty when none came in
// time or the threads are ending (the thread then ends).
std::function<void()> ProxyThreads::next() {
  std::unique_lock<std::mutex> guard(lock_);
  ++waiting_;
  ready_.wait_for(guard, idle_wait_, [this] { return !queued_.empty() || ending_; });
  --waiting_;
  if (queued_.empty()) return {};
  std::function<void()> body = std::move(queued_.front());
  queued_.pop_front();
  return body;
}

void ProxyThreads::run_bodies(std::function<void()> body) {
  while (body) {
    run_once(body);
    body = next();
  }
}

}  // namespace lumeway
