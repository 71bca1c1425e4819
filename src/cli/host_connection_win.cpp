#include <filesystem>

#include "cli/host_connection.h"
#include "util/process_spawn.h"

namespace lumeway::client {

namespace fs = std::filesystem;

std::string default_host_binary(const std::string& argv0) {
  std::string self = current_executable();
  std::error_code ec;
  fs::path own = self.empty() ? fs::absolute(argv0, ec) : fs::path(self);
  return (own.parent_path() / "lumeway-host.exe").string();
}

// Starting the host needs CreateProcess with inherited pipe handles, which
// this client does not do yet.
HostConnection::HostConnection(const std::string&, bool) {
  throw HostError("lumeway-cli cannot start the host on Windows yet");
}
HostConnection::~HostConnection() = default;
void HostConnection::send(const Json&) {}
std::string HostConnection::wait_reply(const Json&, std::chrono::milliseconds,
                                       const std::function<void(double)>&) {
  return {};
}
bool HostConnection::close(std::chrono::milliseconds) { return true; }
std::string HostConnection::exit_text() { return {}; }

}  // namespace lumeway::client
