// lumeway-cli: a command-line client that starts lumeway-host the way the
// browser does and sends it one request.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "cli/cli.h"

int main(int argc, char** argv) {
#ifndef _WIN32
  // Keep 0, 1 and 2 taken, so no pipe to the host lands on them.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
  bool terminal = ::isatty(2) != 0;
#else
  bool terminal = false;
#endif
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  lumeway::client::CliEnvironment env{argc > 0 ? argv[0] : "lumeway-cli", terminal};
  return lumeway::client::run_cli(args, std::cout, std::cerr, env);
}
