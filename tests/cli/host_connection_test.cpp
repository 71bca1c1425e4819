// The client's end of the browser channel against tests/tools/stand_in_host,
// on every system (under Wine for Windows).
#include "cli/host_connection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "util/process_spawn.h"

namespace lumeway::client {
namespace {

namespace fs = std::filesystem;

// Absolute, so that Windows reads a path from / as one on drive Z: (Wine).
fs::path stand_in_path() { return fs::absolute(path_from_utf8(LUMEWAY_STAND_IN_HOST)); }
std::string stand_in() { return utf8_of(stand_in_path()); }

// Runs the action and returns the text of the HostError it must throw. Without one the test is
// marked failed and the result is empty; other exceptions pass through.
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const HostError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no HostError";
  return "";
}

TEST(HostConnectionChannel, RepliesArriveByteForByteAndTheHostEndsOnClose) {
  HostConnection host(stand_in(), false);
  // A body of 0x1A0A bytes: its length holds a line feed and the byte a text
  // mode stream takes for its end, and the text holds non-ASCII.
  Json request = {{"ok", true}, {"id", 2}, {"text", "Grüße \xF0\x9F\x93\xBA 東京"}};
  std::string text = to_json_text(request);
  // Pads to exactly 6666 bytes: the text so far and the 11 characters that an empty pad member
  // adds are subtracted, and the rest is filled with x.
  request["pad"] = std::string(0x1A0A - text.size() - std::string(R"(, "pad": "")").size(), 'x');
  const std::string expected = to_json_text(request);
  // Guards that sum: if the JSON spacing changed, the length would no longer hold the bytes 0x1A
  // and 0x0A.
  ASSERT_EQ(expected.size(), 0x1A0Au);

  host.send(Json{{"ok", true}, {"id", 1}});  // a reply not waited for comes first
  host.send(request);
  EXPECT_EQ(host.wait_reply(Json(2), std::chrono::seconds(10)), expected);

  // Ids may be strings as well as numbers; the reply is matched by the same value.
  host.send(Json{{"act", "whoami"}, {"id", "who"}});
  Json who = parse_json_or_discarded(host.wait_reply(Json("who"), std::chrono::seconds(10)));
  EXPECT_EQ(who["args"], Json::array({caller_origin()}));
  // The host must run in its own folder. equivalent() compares the folders themselves, so a
  // different spelling of the path does not matter.
  EXPECT_TRUE(
      fs::equivalent(path_from_utf8(who["cwd"].get<std::string>()), stand_in_path().parent_path()));

  EXPECT_TRUE(host.close(std::chrono::seconds(10)));
}

TEST(HostConnectionChannel, ASilentHostTimesOutWhileTheWaitIsReported) {
  HostConnection host(stand_in(), false);
  host.send(Json{{"act", "silent"}, {"id", 1}});
  std::vector<double> waited;
  std::string error = message_of([&] {
    host.wait_reply(Json(1), std::chrono::milliseconds(1100),
                    [&](double seconds) { waited.push_back(seconds); });
  });
  // The message gives whole seconds: 1100 ms reads as 1 s.
  EXPECT_EQ(error, "no reply from lumeway-host within 1 s");
  // An assertion that ends the test, because back() below needs a non-empty vector. The range of 4
  // to 8 reports leaves room for uneven timing.
  ASSERT_GE(waited.size(), 4u);
  EXPECT_LE(waited.size(), 8u);
  EXPECT_TRUE(std::is_sorted(waited.begin(), waited.end()));
  // No report may come at or after the 1.1 s limit.
  EXPECT_LT(waited.back(), 1.1);
  EXPECT_TRUE(host.close(std::chrono::seconds(10)));
}

TEST(HostConnectionChannel, AHostThatEndsWithoutReplyIsNamedByItsStatus) {
  HostConnection host(stand_in(), false);
  host.send(Json{{"act", "exit"}, {"code", 3}, {"id", 1}});
  EXPECT_EQ(message_of([&] { host.wait_reply(Json(1), std::chrono::seconds(10)); }),
            "lumeway-host ended without a reply (exit status 3)");
  // The host has already ended, so closing succeeds without any time to wait.
  EXPECT_TRUE(host.close(std::chrono::milliseconds(0)));
}

TEST(HostConnectionChannel, CloseReportsAHostThatLivesOn) {
  HostConnection host(stand_in(), false);
  host.send(Json{{"act", "linger"}, {"id", 1}});
  // A close that runs out of time returns false and leaves the connection usable for a second
  // close, which here waits long enough.
  EXPECT_FALSE(host.close(std::chrono::milliseconds(300)));
  EXPECT_TRUE(host.close(std::chrono::seconds(10)));
}

TEST(HostConnectionChannel, AMissingBinaryCannotBeStarted) {
  fs::path missing = stand_in_path().parent_path() / "no-such-host";
  // The constructor itself must throw, before anything is sent.
  std::string error = message_of([&] { HostConnection host(utf8_of(missing), false); });
  EXPECT_EQ(error.rfind("cannot start lumeway-host: ", 0), 0u) << error;
}

TEST(HostConnectionChannel, TheDefaultHostSitsNextToThisProgram) {
  fs::path host = path_from_utf8(default_host_binary("ignored"));
  EXPECT_EQ(host.parent_path(), path_from_utf8(current_executable()).parent_path());
  // stem() drops an extension, so the same check holds for a name ending in .exe.
  EXPECT_EQ(host.stem(), "lumeway-host");
}

}  // namespace
}  // namespace lumeway::client
