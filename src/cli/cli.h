// lumeway-cli as a function, so tests run it without a process of its own.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace lumeway::client {

// Exit statuses of lumeway-cli.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_ERROR_REPLY = 1;  // also: install or uninstall failed
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_HOST_FAILED = 3;

struct CliEnvironment {
  std::string argv0;  // finds the host next to the program
  bool stderr_is_terminal = false;
  // Where the browsers keep this user's settings (Linux and macOS): the
  // base of the folders "install" writes manifests into.
  std::filesystem::path settings_folder;
};

// Runs one command line (the arguments after the program name); the reply or
// raw JSON goes to `out`, progress and errors to `err`. Returns the exit status.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const CliEnvironment& env);

}  // namespace lumeway::client
