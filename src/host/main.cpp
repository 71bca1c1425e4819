// lumeway-host: the native-messaging host the browser starts.
//
// The browser passes its caller's origin (and on Windows a window handle);
// two private arguments start the same program as one of its helpers, in a
// process of their own that outlives the browser's connection:
//   --lan-proxy    the LAN proxy shared by this user's hosts (proxy_process.h)
//   --report-sync  one upload of the kept reports (report_sync_process.h)
#include <csignal>
#include <cstdlib>
#include <string_view>

#include "host/ca_file.h"
#include "host/main_loop.h"
#include "host/real_devices.h"
#include "proxy/proxy_process.h"
#include "store/report_sync_process.h"
#include "util/process_spawn.h"

int main(int argc, char** argv) {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);  // a late reply must not kill the process
  // libcurl's dependencies bring GnuTLS (for RTMP and LDAP, never allowed
  // here), which sets itself up when loaded: its configuration, PKCS#11
  // modules and about 1 MB resident in the proxy process, for nothing. Set
  // while this process has one thread; the helpers it starts inherit it.
  setenv("GNUTLS_NO_IMPLICIT_INIT", "1", 0);
#endif
  std::string_view role = argc == 2 ? std::string_view(argv[1]) : std::string_view();
  if (role == lumeway::PROXY_PROCESS_ARG) {
    lumeway::choose_ca_file();
    return lumeway::run_proxy_process();
  }
  if (role == lumeway::REPORT_SYNC_ARG) {
    lumeway::choose_ca_file();
    return lumeway::run_report_sync_process();
  }
  lumeway::set_helper_program(lumeway::current_executable());
  lumeway::choose_ca_file();
  // Owned here for the life of the process: the workers use it until the
  // last reply is written, and are joined (declared after it) before it goes.
  lumeway::DeviceRegistry registry(lumeway::real_registry_deps());
  lumeway::WorkerThreads workers(lumeway::WORKER_STACK_BYTES);
  return lumeway::run_host(registry, workers);
}
