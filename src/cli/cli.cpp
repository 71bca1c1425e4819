/*
 * Runs one command line from parsing to exit status. Help and version are answered on the spot,
 * install and uninstall change the browser registration, and any other command starts the host,
 * sends it one request and waits for the reply. Results go to one stream, errors, notes and
 * progress to the other, so the results can be piped on. UsageError, HostError and
 * RegistrationError from the layers below each become a message and a status here.
 */
#include "cli/cli.h"

#include "base/version.h"
#include "cli/cli_command.h"
#include "cli/host_connection.h"
#include "cli/progress.h"
#include "cli/registration.h"
#include "cli/reply_text.h"

namespace lumeway::client {
namespace {

// The one request of a run; any value does, the host copies it back.
constexpr int REQUEST_ID = 1;

// With --json the body is printed as it came, even when the reply is an error; that case still
// writes the message to `err` and gives EXIT_ERROR_REPLY. EXIT_HOST_FAILED is for a host that gave
// no usable reply.
int run_command(const CliCommand& cmd, std::ostream& out, std::ostream& err,
                const CliEnvironment& env) {
  std::string binary = cmd.host_binary ? *cmd.host_binary : default_host_binary(env.argv0);
  std::string body;
  try {
    HostConnection host(binary, cmd.host_log);
    // The id goes into a copy, so cmd.request is still as parsed when success_text reads it.
    Json request = cmd.request;
    request["id"] = REQUEST_ID;
    host.send(request);
    Progress progress(err, cmd.quiet ? std::string() : cmd.progress, env.stderr_is_terminal);
    // Fractions of a second survive the conversion: 1.5 becomes 1500 ms.
    auto timeout = std::chrono::milliseconds(static_cast<long long>(cmd.timeout_seconds * 1000));
    body = host.wait_reply(Json(REQUEST_ID), timeout,
                           [&progress](double seconds) { progress.update(seconds); });
    progress.finish();
    // A host that serves a proxied video lives on after this; leave it be.
    host.close();
  } catch (const HostError& e) {
    err << "lumeway-cli: " << terminal_safe(e.what()) << " (host: " << terminal_safe(binary)
        << ")\n";
    return EXIT_HOST_FAILED;
  }

  Json reply = parse_json(body);  // checked by wait_reply
  bool ok = reply.value("ok", Json(false)) == true;
  if (cmd.json_output) {
    out << body << "\n";
  } else if (ok) {
    out << success_text(cmd.name, cmd.request, reply);
  }
  if (!ok) {
    err << "lumeway-cli: " << cmd.name << " failed: " << error_text(reply) << "\n";
    return EXIT_ERROR_REPLY;
  }
  return EXIT_OK;
}

// "install" and "uninstall": the registration of the host with the browsers.
int run_registration(const CliCommand& cmd, std::ostream& out, std::ostream& err,
                     const CliEnvironment& env) {
  namespace fs = std::filesystem;
  std::string binary = cmd.host_binary ? *cmd.host_binary : default_host_binary(env.argv0);
  std::error_code ec;
  // Browsers want the full path.
  Registration registration{fs::absolute(path_from_utf8(binary), ec), cmd.extension_ids,
                            env.settings_folder};
  if (ec) {
    err << "lumeway-cli: " << cmd.name << " failed: no full path for " << terminal_safe(binary)
        << "\n";
    return EXIT_ERROR_REPLY;
  }
  std::vector<std::string> done;
  try {
    done = cmd.name == "install" ? install_registration(registration)
                                 : uninstall_registration(registration);
  } catch (const RegistrationError& e) {
    err << "lumeway-cli: " << cmd.name << " failed: " << terminal_safe(e.what()) << "\n";
    return EXIT_ERROR_REPLY;
  }
  for (const auto& line : done) out << terminal_safe(line) << "\n";
  const std::string host = terminal_safe(utf8_of(registration.host_binary));
  if (cmd.name == "install") {
    out << "allowed extensions:";
    for (const auto& id : cmd.extension_ids) out << " " << id;
    out << "\n";
    // A missing file earns only a note: the registration has been made by now, and the status
    // stays EXIT_OK.
    if (!fs::is_regular_file(registration.host_binary, ec)) {
      err << "lumeway-cli: note: " << host
          << " does not exist; the browsers cannot start it until it does\n";
    }
  } else if (done.empty()) {
    // An empty list is no failure: uninstall with nothing to take back ends in EXIT_OK.
    out << "nothing was registered for " << host << "\n";
  }
  return EXIT_OK;
}

}  // namespace

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const CliEnvironment& env) {
  CliCommand cmd;
  try {
    cmd = parse_cli_args(args);
  } catch (const UsageError& e) {
    err << "lumeway-cli: " << terminal_safe(e.what())
        << "\n(lumeway-cli --help lists the commands)\n";
    return EXIT_USAGE;
  }
  if (cmd.name == "help") {
    out << usage_text();
    return EXIT_OK;
  }
  if (cmd.name == "version") {
    out << "lumeway-cli " << APP_VERSION << "\n";
    return EXIT_OK;
  }
  int status = cmd.name == "install" || cmd.name == "uninstall"
                   ? run_registration(cmd, out, err, env)
                   : run_command(cmd, out, err, env);
  out.flush();
  err.flush();
  return status;
}

}  // namespace lumeway::client
