// The host as it would be without its start-up fork: the same start-up steps
// and read loop in the process the browser started. Only for pricing the fork.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "host/ca_file.h"
#include "host/main_loop.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  lumeway::choose_ca_file();
  int status = lumeway::run_host();
  std::fflush(stderr);
  std::_Exit(status);
}
