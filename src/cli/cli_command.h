// The command line of lumeway-cli turned into one request for the host.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/json.h"

namespace lumeway::client {

// A command line that cannot be understood; the CLI prints it with the usage.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What to wait for while the reply is outstanding.
enum class Wait { quick, discovery, playback };

struct CliCommand {
  // "ping", "devices", ... ; "help", "version", "install" and "uninstall"
  // need no host
  std::string name;
  Json request;  // the message without its id
  bool json_output = false;
  bool quiet = false;     // no progress on standard error
  bool host_log = false;  // pass the host's own standard error through
  std::optional<std::string> host_binary;
  double timeout_seconds = 0;  // whole wait for the reply
  Wait wait = Wait::quick;
  std::string progress;                    // shown on standard error while waiting; empty for none
  std::vector<std::string> extension_ids;  // "install": the allowed extensions
};

// Parses the arguments after the program name. Throws UsageError.
CliCommand parse_cli_args(const std::vector<std::string>& args);

// The reply time-out that suits a command when --timeout is not given.
double default_timeout_seconds(Wait wait);

std::string usage_text();

}  // namespace lumeway::client
