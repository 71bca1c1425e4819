/*
 * Checks how parse_cli_args turns an argument list into a CliCommand, or throws UsageError when it
 * cannot. The tests look at the returned value alone: request, progress text, general options,
 * timeout and extension ids. Accepted and refused spellings sit in separate tables that together
 * mark the edges of the syntax, so a change to it may touch both.
 */
#include "cli/cli_command.h"

#include <gtest/gtest.h>

namespace lumeway::client {
namespace {

// One accepted command line. The request is compared as exact text, so key order and spacing
// count: "type" comes first and "location", when there is one, last.
struct ParseCase {
  std::vector<std::string> args;
  const char* request;  // the request's JSON text
  const char* progress;
};

// The rows pin the number formats: "1:23" is 1*60 + 23 = 83, "1:02:03.5" is 3600 + 120 + 3.5 =
// 3723.5, and "40%" and "0.4" both give 0.4, while a bare "1" is full volume, not one percent. A
// location empties the progress text of status and control; for cast it only drops the search.
TEST(CliCommand, BuildsTheRequestOfEachCommand) {
  const ParseCase cases[] = {
      {{"ping"}, R"({"type": "ping"})", ""},
      {{"devices"}, R"({"type": "devices"})", "searching the network for devices"},
      {{"status"}, R"({"type": "status"})", "searching the network for a device"},
      {{"status", "http://10.0.0.5:49152/desc.xml"},
       R"({"type": "status", "location": "http://10.0.0.5:49152/desc.xml"})",
       ""},
      {{"control", "pause"},
       R"({"type": "control", "action": "pause"})",
       "searching the network for a device"},
      {{"control", "stop", "cast://10.0.0.7:8009"},
       R"({"type": "control", "action": "stop", "location": "cast://10.0.0.7:8009"})",
       ""},
      {{"cast", "https://x.com/a/status/1"},
       R"({"type": "cast", "url": "https://x.com/a/status/1"})",
       "searching for a device and starting playback"},
      {{"cast", "https://x.com/a/status/1", "--device", "cast://10.0.0.7:8009"},
       R"({"type": "cast", "url": "https://x.com/a/status/1", "location": "cast://10.0.0.7:8009"})",
       "starting playback"},
      {{"--device=cast://h:1", "cast", "u"},
       R"({"type": "cast", "url": "u", "location": "cast://h:1"})",
       "starting playback"},
      {{"settings"}, R"({"type": "settings"})", ""},
      {{"settings", "--reports", "on"}, R"({"type": "settings", "reports": true})", ""},
      {{"settings", "--reports=off"}, R"({"type": "settings", "reports": false})", ""},
      {{"diagnostics"}, R"({"type": "diagnostics"})", ""},
      {{"update", "--json"}, R"({"type": "update"})", ""},
      {{"control", "seek", "83"},
       R"({"type": "control", "action": "seek", "position": 83})",
       "searching the network for a device"},
      {{"control", "seek", "1:23", "cast://10.0.0.7:8009"},
       R"({"type": "control", "action": "seek", "position": 83, "location": "cast://10.0.0.7:8009"})",
       ""},
      {{"control", "seek", "1:02:03.5"},
       R"({"type": "control", "action": "seek", "position": 3723.5})",
       "searching the network for a device"},
      {{"control", "seek", "0.25"},
       R"({"type": "control", "action": "seek", "position": 0.25})",
       "searching the network for a device"},
      {{"control", "volume", "40%", "loc"},
       R"({"type": "control", "action": "volume", "level": 0.4, "location": "loc"})",
       ""},
      {{"control", "volume", "0.4"},
       R"({"type": "control", "action": "volume", "level": 0.4})",
       "searching the network for a device"},
      {{"control", "volume", "1"},
       R"({"type": "control", "action": "volume", "level": 1})",
       "searching the network for a device"},
      // The host judges the range.
      {{"control", "volume", "150%"},
       R"({"type": "control", "action": "volume", "level": 1.5})",
       "searching the network for a device"},
      // After "--" a location that starts with a dash is still an argument.
      {{"status", "--", "-odd"}, R"({"type": "status", "location": "-odd"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    CliCommand cmd = parse_cli_args(c.args);
    EXPECT_EQ(to_json_text(cmd.request), c.request);
    EXPECT_EQ(cmd.progress, c.progress);
    EXPECT_GT(cmd.timeout_seconds, 0);
  }
}

// Options stand on both sides of the command word, with values as the next argument or after "=".
// "/opt/h" has to be consumed together with --host, or it would be left over as an argument of
// devices.
TEST(CliCommand, ReadsTheGeneralOptionsAnywhere) {
  CliCommand cmd = parse_cli_args(
      {"--json", "devices", "--host", "/opt/h", "--timeout=2.5", "--quiet", "--host-log"});
  EXPECT_EQ(cmd.name, "devices");
  EXPECT_TRUE(cmd.json_output);
  EXPECT_TRUE(cmd.quiet);
  EXPECT_TRUE(cmd.host_log);
  EXPECT_EQ(cmd.host_binary, "/opt/h");
  EXPECT_DOUBLE_EQ(cmd.timeout_seconds, 2.5);

  EXPECT_EQ(parse_cli_args({"ping"}).host_binary, std::nullopt);
  EXPECT_EQ(parse_cli_args({"ping", "--help"}).name, "help");
  EXPECT_EQ(parse_cli_args({"-h"}).name, "help");
  EXPECT_EQ(parse_cli_args({"--version"}).name, "version");
}

// Only the order is fixed, so the seconds can be tuned as long as ping < devices < cast holds
// strictly.
TEST(CliCommand, WaitsLongerForDiscoveryAndPlaybackThanForQuickRequests) {
  double quick = parse_cli_args({"ping"}).timeout_seconds;
  double discovery = parse_cli_args({"devices"}).timeout_seconds;
  double playback = parse_cli_args({"cast", "u"}).timeout_seconds;
  EXPECT_LT(quick, discovery);
  EXPECT_LT(discovery, playback);
}

TEST(CliCommand, InstallTakesExtensionIdsRepeatedOrSeparatedByCommas) {
  // Ids are 32 letters from a to p, so A and P sit at the two ends of that range; an id ending in
  // q is refused below.
  const std::string A(32, 'a'), B(32, 'b'), P(32, 'p');
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> ids;
  };
  // Ids given replace the default one instead of joining it and keep the order they came in; a
  // repeated id is kept once.
  const Case cases[] = {
      {{"install"}, {"jhkocpapehilhcgoboackiapdkkgpodn"}},
      {{"install", "--extension-id", A}, {A}},
      {{"install", "--extension-id=" + A + "," + B, "--extension-id", P}, {A, B, P}},
      {{"install", "--extension-id", A, "--extension-id", A}, {A}},
      {{"uninstall"}, {}},
  };
  for (const auto& c : cases) {
    // The argument counts are 1, 3, 4, 5 and 1, so a failure traced as 1 can be the first row or
    // the last.
    SCOPED_TRACE(c.args.size());
    CliCommand cmd = parse_cli_args(c.args);
    EXPECT_EQ(cmd.name, c.args.front());
    EXPECT_EQ(cmd.extension_ids, c.ids);
  }
  EXPECT_EQ(parse_cli_args({"install", "--host", "/opt/h"}).host_binary, "/opt/h");
}

TEST(CliCommand, RefusesWhatItCannotUnderstand) {
  // Clock times need two digits below 60 after a colon ("1:2", "1:60" and "1:234" fail), a
  // fraction only in the last part, and at most three parts. "nan" matters because NaN <= 0 is
  // false, so a plain sign check would let it through. A trailing comma counts as an empty id.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"frobnicate"},
      {"ping", "extra"},
      {"control"},
      {"control", "stop", "loc", "more"},
      {"control", "seek"},
      {"control", "volume"},
      {"control", "seek", "83", "loc", "more"},
      {"control", "seek", "1:2"},
      {"control", "seek", "1:60"},
      {"control", "seek", "1:234"},
      {"control", "seek", "1.5:00"},
      {"control", "seek", "1:2:3:4"},
      {"control", "seek", "-5"},
      {"control", "seek", "soon"},
      {"control", "seek", ""},
      {"control", "seek", "1:"},
      {"control", "volume", "loud"},
      {"control", "volume", "%"},
      {"control", "volume", "-0.5"},
      {"control", "volume", "40 %"},
      {"cast"},
      {"status", "--device", "x"},  // --device belongs to cast
      {"ping", "--reports", "on"},  // --reports belongs to settings
      {"settings", "--reports", "yes"},
      {"settings", "--reports"},
      {"ping", "--timeout", "0"},
      {"ping", "--timeout", "-3"},
      {"ping", "--timeout", "soon"},
      {"ping", "--timeout", "nan"},
      {"ping", "--host="},
      {"ping", "--json=yes"},
      {"ping", "--colour"},
      {"install", "extra"},
      {"install", "--extension-id"},
      {"install", "--extension-id", "jhkocpapehilhcgoboackiapdkkgpodq"},
      {"install", "--extension-id", "jhkocpapehilhcgoboackiapdkkgpodn,"},
      {"install", "--extension-id="},
      {"uninstall", "--extension-id", "jhkocpapehilhcgoboackiapdkkgpodn"},
      {"ping", "--extension-id", "jhkocpapehilhcgoboackiapdkkgpodn"},
  };
  for (const auto& args : bad) {
    // The whole line is joined for the trace, since the first row is empty and has no front() to
    // show.
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    // Another exception type fails the test as well, so a number conversion error must not escape
    // unconverted.
    EXPECT_THROW(parse_cli_args(args), UsageError);
  }
}

}  // namespace
}  // namespace lumeway::client
