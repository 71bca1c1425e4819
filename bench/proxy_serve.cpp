// Registers each upstream given as an argument with the LAN proxy for the
// device address 127.0.0.1, prints one proxy address per line and serves
// until standard input closes. The relay benchmarks fetch through it.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "video/lan_proxy.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    for (int i = 1; i < argc; ++i) {
      std::string url = lumeway::proxy_url_for(argv[i], "127.0.0.1");
      std::printf("%s\n", url.c_str());
    }
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "proxy_url_for failed: %s\n", e.what());
    return 1;
  }
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  std::fflush(stderr);
  std::_Exit(0);  // proxy threads still run; end without static destruction
}
