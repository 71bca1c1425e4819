// The owner of one host process.
//
// Built once in main and handed down by reference: the reader, every worker
// and every request handler reach the rest of the program only through it.
// It holds the store (data folder, service addresses, clock), the log file,
// the device registry, the site resolvers and the client of the LAN proxy
// process; the play flow's parts are bound to these.
#pragma once

#include <string>

#include "base/log.h"
#include "devices/registry.h"
#include "host/play_flow.h"
#include "net/udp_socket.h"
#include "proxy/proxy_client.h"
#include "resolver/resolver_registry.h"
#include "store/store.h"

namespace lumeway {

struct HostSettings {
  StoreConfig store;
  RegistryDeps devices;
  // The program helper processes (the LAN proxy, report uploads) are started
  // from: the host's own file. Empty in tests and tools, so that nothing
  // there starts copies of itself by accident.
  std::string helper_program;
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

 private:
  SocketLibrary sockets_;  // first: discovery and the proxy client use it
  std::string helper_program_;
  Store store_;
  LogFile log_file_;
  DeviceRegistry registry_;
  SiteResolvers sites_;
  ProxyClient proxy_;
  PlayDeps play_;
};

}  // namespace lumeway
