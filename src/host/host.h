// The owner of one host process.
//
// Built once in main and handed down by reference: the reader, every worker
// and every request handler reach the rest of the program only through it.
// It holds the store (data folder, service addresses, clock), the log file,
// the device registry, the site resolvers, the client of the LAN proxy
// process and the request workers; the play flow's parts are bound to these.
#pragma once

#include <cstddef>
#include <string>

#include "base/log.h"
#include "devices/registry.h"
#include "host/play_flow.h"
#include "net/udp_socket.h"
#include "proxy/proxy_client.h"
#include "resolver/resolver_registry.h"
#include "store/report_sync_process.h"
#include "store/store.h"
#include "util/worker_threads.h"

namespace lumeway {

// The stack of a worker thread: the 1 MiB that every thread has on Windows,
// where the same code runs. The 8 MiB default makes each request map and
// unmap a fresh stack once a few workers overlap (the C library caches only
// 40 MiB of stacks); 1 MiB stacks are reused from that cache.
inline constexpr std::size_t WORKER_STACK_BYTES = 1024 * 1024;

struct HostSettings {
  StoreConfig store;
  RegistryDeps devices;
  // The program helper processes (the LAN proxy, report uploads) are started
  // from: the host's own file. Empty in tests and tools, so that nothing
  // there starts copies of itself by accident.
  std::string helper_program;
  // The spacing of report uploads the host's start keeps to.
  ReportSyncTimes report_sync;
};

class Host {
 public:
  explicit Host(HostSettings settings);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  Store& store() { return store_; }
  DeviceRegistry& registry() { return registry_; }
  const PlayDeps& play_deps() const { return play_; }
  const std::string& helper_program() const { return helper_program_; }
  const ReportSyncTimes& report_sync_times() const { return report_sync_; }
  WorkerThreads& workers() { return workers_; }

 private:
  SocketLibrary sockets_;  // first: discovery and the proxy client use it
  std::string helper_program_;
  ReportSyncTimes report_sync_;
  Store store_;
  LogFile log_file_;
  DeviceRegistry registry_;
  SiteResolvers sites_;
  ProxyClient proxy_;
  PlayDeps play_;
  // Last, so that the workers are joined before anything they use goes.
  WorkerThreads workers_;
};

}  // namespace lumeway
