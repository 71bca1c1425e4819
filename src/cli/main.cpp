// lumeway-cli: a command-line client that starts lumeway-host the way the
// browser does and sends it one request.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "util/data_dir_system.h"
#include "util/stream_io.h"

int main(int argc, char** argv) {
  // No pipe to the host may land on 0, 1 or 2.
  lumeway::keep_standard_streams_taken();
  bool terminal = lumeway::is_terminal(2);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  lumeway::client::CliEnvironment env{argc > 0 ? argv[0] : "lumeway-cli", terminal,
                                      lumeway::system_settings_folder()};
  return lumeway::client::run_cli(args, std::cout, std::cerr, env);
}
