// The one way this program starts a thread: lumeway::Thread, which owns it
// and joins it when it goes, so that no thread outlives its owner (and main
// can return with nothing left running).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace lumeway {

class Thread {
 public:
  Thread() noexcept;
  // Starts `body` on a new thread with `stack_bytes` of stack (0: the
  // system's default). Throws std::system_error when the system gives no
  // thread. A body that throws ends the program, as with std::thread.
  explicit Thread(std::function<void()> body, std::size_t stack_bytes = 0);
  // Joins; on the thread itself, ends the program.
  ~Thread();
  Thread(Thread&& other) noexcept;
  // Joins the thread this one held first.
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool joinable() const noexcept { return handle_ != nullptr; }
  // Waits for the body to end; nothing when not joinable. Throws
  // std::system_error when called on the thread itself.
  void join();

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

}  // namespace lumeway
