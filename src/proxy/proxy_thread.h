// Detached threads with a small stack, reused, for the proxy's many connection
// threads: most of their memory is the stack, and they need little.
#pragma once

#include <cstddef>
#include <functional>

namespace lumeway {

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

// Runs `body` on a detached thread of PROXY_THREAD_STACK bytes of stack: one
// that has finished an earlier body and waits for another, or a new one.
// Throws std::system_error when a new thread is needed and none can be made.
void start_detached_thread(std::function<void()> body);

}  // namespace lumeway
