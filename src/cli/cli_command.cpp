/*
 * Turns the words of a command line into a CliCommand: a JSON request for the host, plus the
 * settings for output, waiting and progress. parse_cli_args makes one pass that sorts words into
 * options and positional arguments, then checks them against the two tables below, and only then
 * builds the request. The small parsers above it turn one text each into a value and throw
 * UsageError for what they cannot read, so a bad line fails before a host is started. What only
 * the host can judge, such as an unknown control action or a level above 1, is passed on to it.
 */
#include "cli/cli_command.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>

#include "cli/registration.h"

namespace lumeway::client {
namespace {

// Options that take a value, and the commands each one belongs to (empty: all).
// Given twice, the last counts, except --extension-id, which adds an id.
const std::map<std::string, std::set<std::string>> VALUE_OPTIONS = {
    {"--host", {}},
    {"--timeout", {}},
    {"--device", {"cast"}},
    {"--reports", {"settings"}},
    {"--extension-id", {"install"}}};
// These apply to every command and take no value, so "--json=1" is refused.
const std::set<std::string> FLAG_OPTIONS = {"--json", "--quiet", "--host-log", "--help",
                                            "--version"};

// Inclusive bounds on the number of arguments after the command name.
struct Positional {
  std::size_t min;
  std::size_t max;
};
// The upper bound covers the longest form of a command. "control" takes 3 for "seek 83 LOCATION";
// parse_cli_args refuses a third argument itself for actions that take no value.
const std::map<std::string, Positional> COMMANDS = {
    {"ping", {0, 0}}, {"devices", {0, 0}},  {"status", {0, 1}},      {"control", {1, 3}},
    {"cast", {1, 1}}, {"settings", {0, 0}}, {"diagnostics", {0, 0}}, {"update", {0, 0}},
    {"help", {0, 1}}, {"version", {0, 0}},  {"install", {0, 0}},     {"uninstall", {0, 0}}};

// Accepts more than 0 and at most 86400 seconds.
double parse_seconds(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it cannot use, so "5s" gives 5 with ptr short of the
  // end; comparing ptr with end refuses it. It also reads "inf" and "nan", which isfinite keeps
  // out.
  if (ec != std::errc() || ptr != end || !std::isfinite(value) || value <= 0 || value > 86400) {
    throw UsageError("--timeout wants a number of seconds, not \"" + text + "\"");
  }
  return value;
}

// A number of digits with at most one decimal point and no sign.
std::optional<double> plain_number(const std::string& text) {
  // from_chars would take ".5" and "5.", so a point at either end is refused here.
  if (text.empty() || text.front() == '.' || text.back() == '.') return std::nullopt;
  // Keeps out signs, spaces, exponents and words like "inf" before from_chars sees them.
  if (text.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // A second decimal point shows up here: "1.2.3" stops after "1.2", short of the end. Digits too
  // many for a double set ec.
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Whole numbers go out without a fraction.
Json number_json(double value) {
  // 83.0 goes out as 83, and 83.5 stays a fraction. The bound of 1e15 keeps the cast well inside
  // the range of a 64-bit integer, where an unbounded double would make it undefined.
  if (value == std::floor(value) && value < 1e15) return Json(static_cast<std::int64_t>(value));
  return Json(value);
}

// "83", "83.5", "1:23" or "1:02:03" as seconds.
Json parse_position(const std::string& text) {
  std::vector<std::string> parts;
  // Splits at each colon and keeps empty parts, so "1::23" yields three parts and fails below
  // instead of passing as "1:23".
  for (std::size_t start = 0;;) {
    std::size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string::npos ? colon : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  double seconds = 0;
  // More than three parts would be something above hours, which has no meaning here.
  bool ok = parts.size() <= 3;
  for (std::size_t i = 0; ok && i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // Minutes and seconds after a colon have two digits (seconds may have a fraction).
    if (i > 0 && (parts[i].size() < 2 || !std::isdigit(static_cast<unsigned char>(parts[i][1])) ||
                  (parts[i].size() > 2 && (!last || parts[i][2] != '.')))) {
      ok = false;
      break;
    }
    std::optional<double> value = plain_number(parts[i]);
    // Only the last part may have a fraction, and parts after a colon stay below 60. The first
    // part has no such limit, so "90:00" is valid and gives 5400.
    if (!value || (!last && *value != std::floor(*value)) || (i > 0 && *value >= 60)) {
      ok = false;
      break;
    }
    // Each step moves the sum up one unit: "1:02:03" goes 1, then 1 * 60 + 2 = 62, then 62 * 60 +
    // 3 = 3723.
    seconds = seconds * 60 + *value;
  }
  if (!ok) {
    throw UsageError("control seek wants seconds (83) or minutes and seconds (1:23), not \"" +
                     text + "\"");
  }
  return number_json(seconds);
}

// "40%" or "0.4" as a level from 0 to 1 (the host checks the range).
Json parse_level(const std::string& text) {
  // The percent sign is cut off before the number is read, so "40%" gives 0.4. A bare "40" stays
  // 40 and is left to the host's range check, and "%" alone leaves an empty text, which is an
  // error.
  const bool percent = !text.empty() && text.back() == '%';
  std::optional<double> value = plain_number(percent ? text.substr(0, text.size() - 1) : text);
  if (!value) {
    throw UsageError("control volume wants a percentage (40%) or a level (0.4), not \"" + text +
                     "\"");
  }
  return percent ? Json(*value / 100) : number_json(*value);
}

// Only these exact lower-case words count.
bool parse_on_off(const std::string& text) {
  if (text == "on") return true;
  if (text == "off") return false;
  throw UsageError("--reports wants on or off, not \"" + text + "\"");
}

// Each --extension-id value holds one id or several separated by commas.
std::vector<std::string> parse_extension_ids(const std::vector<std::string>& values) {
  std::vector<std::string> ids;
  for (const auto& value : values) {
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = value.find(',', start);
      // Without a further comma the count is npos, which makes substr run to the end of the value.
      std::string id = value.substr(start, comma == std::string::npos ? comma : comma - start);
      if (!is_extension_id(id)) {
        throw UsageError("not an extension id: \"" + id + "\" (32 letters a to p)");
      }
      // Repeated ids are dropped and the order of first mention is kept.
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  // The default stands in only when no id was given; naming one replaces it.
  if (ids.empty()) ids.emplace_back(DEFAULT_EXTENSION_ID);
  return ids;
}

}  // namespace

double default_timeout_seconds(Wait wait) {
  switch (wait) {
    case Wait::quick:
      return 30;  // an update check may take a few seconds of network
    case Wait::discovery:
      return 90;  // searches, then one description fetch per new renderer
    case Wait::playback:
      return 240;  // a Cast receiver may take two full attempts
  }
  // Reached only by a value outside the enum; the switch has no default case, so a compiler can
  // warn when a new Wait lacks a time.
  return 30;
}

CliCommand parse_cli_args(const std::vector<std::string>& args) {
  CliCommand cmd;
  std::vector<std::string> positional;
  std::map<std::string, std::vector<std::string>> values;
  std::set<std::string> flags;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" counts as an argument, not an option. A text such as "-5" is read as an option
    // unless "--" comes before it.
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "-h") {
      flags.insert("--help");
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inline_value;
    // Splits at the first "=", so a value may hold more of them: "--host=/a=b" gives "/a=b".
    if (auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    if (FLAG_OPTIONS.count(name)) {
      if (inline_value) throw UsageError(name + " takes no value");
      flags.insert(name);
    } else if (VALUE_OPTIONS.count(name)) {
      if (!inline_value) {
        if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
        // The next word is taken whatever it looks like, and advancing i keeps the loop from
        // reading it again as an option or argument.
        inline_value = args[++i];
      }
      values[name].push_back(*inline_value);
    } else {
      throw UsageError("unknown option " + arg);
    }
  }

  // Help and version win over a missing or wrong command, but not over an unknown option, which
  // has already thrown in the loop.
  if (flags.count("--help")) {
    cmd.name = "help";
    return cmd;
  }
  if (flags.count("--version")) {
    cmd.name = "version";
    return cmd;
  }
  if (positional.empty()) throw UsageError("no command given");
  cmd.name = positional.front();
  // From here on positional[0] is the first argument after the command name.
  positional.erase(positional.begin());
  auto known = COMMANDS.find(cmd.name);
  if (known == COMMANDS.end()) throw UsageError("unknown command \"" + cmd.name + "\"");
  if (positional.size() < known->second.min) throw UsageError(cmd.name + ": missing argument");
  if (positional.size() > known->second.max) {
    throw UsageError(cmd.name + ": unexpected argument \"" + positional.back() + "\"");
  }
  // This has to wait until the command is known, since options may stand before it. Names in
  // values come from VALUE_OPTIONS, so at() finds each one.
  for (const auto& entry : values) {
    const std::string& option = entry.first;
    const auto& owners = VALUE_OPTIONS.at(option);
    if (!owners.empty() && !owners.count(cmd.name)) {
      throw UsageError(option + " does not apply to " + cmd.name);
    }
  }

  cmd.json_output = flags.count("--json") > 0;
  cmd.quiet = flags.count("--quiet") > 0;
  cmd.host_log = flags.count("--host-log") > 0;
  // A list in values is created only by adding to it, so back() has an element.
  auto last_value = [&values](const char* option) -> std::optional<std::string> {
    auto it = values.find(option);
    if (it == values.end()) return std::nullopt;
    return it->second.back();
  };
  if (auto host = last_value("--host")) {
    if (host->empty()) throw UsageError("--host needs a path");
    cmd.host_binary = *host;
  }

  Json& req = cmd.request;
  req = Json::object();
  if (cmd.name == "help" || cmd.name == "version") return cmd;
  // These work without the host, so they return before a request type, a wait or a time-out is
  // set.
  if (cmd.name == "install" || cmd.name == "uninstall") {
    auto ids = values.find("--extension-id");
    cmd.extension_ids =
        parse_extension_ids(ids == values.end() ? std::vector<std::string>() : ids->second);
    // Uninstall shares the path above and would otherwise carry the default id, though its list is
    // meant for install alone.
    if (cmd.name == "uninstall") cmd.extension_ids.clear();
    return cmd;
  }
  req["type"] = cmd.name;
  const char* SEARCHING = "searching the network for a device";
  if (cmd.name == "devices") {
    cmd.wait = Wait::discovery;
    cmd.progress = "searching the network for devices";
  } else if (cmd.name == "status") {
    if (!positional.empty()) req["location"] = positional[0];
    // Even a named device may first need its description fetched.
    cmd.wait = Wait::discovery;
    if (positional.empty()) cmd.progress = SEARCHING;
  } else if (cmd.name == "control") {
    const std::string& action = positional[0];
    req["action"] = action;
    // "seek" and "volume" take a value before the location.
    std::size_t location_at = 1;
    if (action == "seek" || action == "volume") {
      if (positional.size() < 2) throw UsageError("control " + action + ": missing value");
      if (action == "seek") {
        req["position"] = parse_position(positional[1]);
      } else {
        req["level"] = parse_level(positional[1]);
      }
      location_at = 2;
    }
    // The table lets three arguments through for every action. With "stop A B" location_at is 1,
    // so three arguments exceed 2 and B is refused; with "seek 83 A" it is 2 and A is the
    // location.
    if (positional.size() > location_at + 1) {
      throw UsageError("control: unexpected argument \"" + positional.back() + "\"");
    }
    if (positional.size() > location_at) req["location"] = positional[location_at];
    cmd.wait = Wait::discovery;
    // The search is announced only when no location was given.
    if (positional.size() <= location_at) cmd.progress = SEARCHING;
  } else if (cmd.name == "cast") {
    req["url"] = positional[0];
    auto device = last_value("--device");
    if (device) req["location"] = *device;
    cmd.wait = Wait::playback;
    cmd.progress = device ? "starting playback" : "searching for a device and starting playback";
  } else if (cmd.name == "settings") {
    // Without --reports the request has no "reports" member, which is the form that only shows the
    // setting.
    if (auto reports = last_value("--reports")) req["reports"] = parse_on_off(*reports);
  }
  // The wait kind set by the branches above picks the default, and commands that set none keep
  // Wait::quick; --timeout then replaces it.
  cmd.timeout_seconds = default_timeout_seconds(cmd.wait);
  if (auto timeout = last_value("--timeout")) cmd.timeout_seconds = parse_seconds(*timeout);
  return cmd;
}

// The raw string is printed as it stands, line breaks and spacing included. Nothing ties it to the
// tables or the time-outs above, so a new command or option has to be added here by hand.
std::string usage_text() {
  return R"(usage: lumeway-cli [options] COMMAND [arguments]

Starts lumeway-host the way the browser does, sends it one request and
prints the reply.

commands:
  ping                          check that the host starts and answers
  devices                       list the TVs and players on the network
  status [LOCATION]             transport state, position, duration and
                                volume of a device
  control ACTION [LOCATION]     ACTION is stop, pause or play
  control seek TIME [LOCATION]  jump to TIME: seconds (83) or 1:23, 1:02:03
  control volume LEVEL [LOCATION]
                                LEVEL is a percentage (40%) or 0 to 1 (0.4)
  cast PAGE_URL [--device LOCATION]
                                play the video of an X post on a device
  settings [--reports on|off]   show or set the anonymous reports choice
  diagnostics                   the support text (version, devices, log)
  update                        whether a newer version is published
  install [--extension-id ID]...
                                register the host beside lumeway-cli (or
                                --host) with this user's browsers; ID is an
                                extension allowed to start it (default: the
                                development extension)
  uninstall                     take that registration back

LOCATION is the location column of "devices"; without it the host takes
the first device it finds.

options:
  --json            print the host's raw reply (one JSON line)
  --host PATH       the lumeway-host to start (default: next to lumeway-cli)
  --timeout SECONDS how long to wait for the reply
  --quiet           no progress lines on standard error
  --host-log        show the host's own log lines on standard error
  --help, --version

exit status: 0 success, 1 the host answered with an error (or install or
uninstall failed), 2 bad usage, 3 the host could not be started or gave no
usable reply.
)";
}

}  // namespace lumeway::client
