#include <csignal>
#include <cstdlib>

#include "host/ca_file.h"
#include "host/process_setup.h"

namespace lumeway {

void prepare_host_process() {
  std::signal(SIGPIPE, SIG_IGN);  // a late reply must not kill the process
  // libcurl's dependencies bring GnuTLS (for RTMP and LDAP, never allowed
  // here), which sets itself up when loaded: its configuration, PKCS#11
  // modules and about 1 MB resident in the proxy process, for nothing. Set
  // while this process has one thread; the helpers it starts inherit it.
  setenv("GNUTLS_NO_IMPLICIT_INIT", "1", 0);
  choose_ca_file();
}

}  // namespace lumeway
