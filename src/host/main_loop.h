// The host's read loop and its end.
#pragma once

#include <cstddef>

#include "devices/registry.h"
#include "util/worker_threads.h"

namespace lumeway {

// The stack of a worker thread: the 1 MiB that every thread has on Windows,
// where the same code runs. The 8 MiB default makes each request map and
// unmap a fresh stack once a few workers overlap (the C library caches only
// 40 MiB of stacks); 1 MiB stacks are reused from that cache.
inline constexpr std::size_t WORKER_STACK_BYTES = 1024 * 1024;

// Reads requests from standard input, one thread of `workers` per message,
// until the channel ends; then waits until every request read has its reply
// written. Returns the exit status.
int run_host(DeviceRegistry& registry, WorkerThreads& workers);

}  // namespace lumeway
