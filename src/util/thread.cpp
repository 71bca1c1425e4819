// Threads through POSIX threads, on Windows too: MinGW builds get them from
// winpthreads, so one file serves every system.
#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "util/thread.h"

namespace lumeway {
namespace {

constexpr std::size_t MAX_STACK_BYTES = std::numeric_limits<std::uint32_t>::max();

struct Attr {
  pthread_attr_t attr;
  Attr() {
    if (int rc = pthread_attr_init(&attr)) throw std::system_error(rc, std::generic_category());
  }
  ~Attr() { pthread_attr_destroy(&attr); }
  Attr(const Attr&) = delete;
  Attr& operator=(const Attr&) = delete;
};

extern "C" void* run_body(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  try {
    (*body)();
  } catch (...) {
    std::terminate();  // an exception must not unwind into the C library
  }
  return nullptr;
}

}  // namespace

struct Thread::Handle {
  pthread_t id;
};

Thread::Thread() noexcept = default;

Thread::Thread(std::function<void()> body, std::size_t stack_bytes) {
  Attr attr;
  if (stack_bytes != 0) {
    // Windows takes a stack size of 32 bits and would quietly cut a larger
    // one; no system gives a stack that large anyway.
    if (stack_bytes > MAX_STACK_BYTES) {
      throw std::system_error(EINVAL, std::generic_category(), "thread stack size");
    }
    if (int rc = pthread_attr_setstacksize(&attr.attr, stack_bytes)) {
      throw std::system_error(rc, std::generic_category(), "thread stack size");
    }
  }
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  auto handle = std::make_unique<Handle>();
  if (int rc = pthread_create(&handle->id, &attr.attr, run_body, owned.get())) {
    throw std::system_error(rc, std::generic_category(), "cannot start a thread");
  }
  (void)owned.release();  // the new thread deletes it
  handle_ = std::move(handle);
}

// A join that fails (only a thread destroying its own handle) ends the
// program: a thread nobody waits for is what this class exists to rule out.
Thread::~Thread() { join(); }

Thread::Thread(Thread&& other) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    Thread old(std::move(*this));
    handle_ = std::move(other.handle_);
  }
  return *this;
}

void Thread::join() {
  if (!handle_) return;
  if (pthread_equal(handle_->id, pthread_self())) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                            "a thread cannot join itself");
  }
  int rc = pthread_join(handle_->id, nullptr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot join a thread");
  handle_.reset();
}

}  // namespace lumeway
