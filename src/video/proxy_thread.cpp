/*
 * Starts detached pthreads with a chosen stack size, each running a function held on the heap. The
 * starter owns that function until pthread_create succeeds, so a failed start frees it and throws
 * std::system_error; afterwards the new thread frees it.
 */
#include "video/proxy_thread.h"

#include <pthread.h>

#include <memory>
#include <system_error>

namespace lumeway {
namespace {

struct PthreadAttr {
  pthread_attr_t attr;
  PthreadAttr() { pthread_attr_init(&attr); }
  ~PthreadAttr() { pthread_attr_destroy(&attr); }
};

void* run_body(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  // An exception that escaped the thread's start function would end the whole process.
  try {
    (*body)();
  } catch (...) {
    // A connection's failure ends only that connection.
  }
  return nullptr;
}

}  // namespace

void start_detached_thread(std::function<void()> body, std::size_t stack_size) {
  PthreadAttr attr;
  pthread_attr_setdetachstate(&attr.attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr.attr, stack_size);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t id;
  int rc = pthread_create(&id, &attr.attr, run_body, owned.get());
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
  (void)owned.release();  // the thread owns it now
}

}  // namespace lumeway
