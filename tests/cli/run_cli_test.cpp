// lumeway-cli end to end: the real host for what needs no network, small
// shell scripts in place of the host for errors and misbehaviour.
#include "cli/cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cli/host_connection.h"
#include "support/host_process.h"

namespace lumeway::client {
namespace {

// What one run leaves behind: the value run_cli returned and the text it wrote to each stream,
// kept apart so that a test can demand that one of them stays empty.
struct Result {
  int status;
  std::string out;
  std::string err;
};

class RunCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.string();
    // The host inherits this environment: its own data folder, no network.
    ::setenv("LUMEWAY_DATA_DIR", (dir_ + "/data").c_str(), 1);
    ::setenv("LUMEWAY_UPDATE_URL", "", 1);
    ::setenv("LUMEWAY_SERVER", "", 1);
  }

  // Puts --host in front, so a test passes only the command and its options. run_cli itself runs
  // inside the test process and writes to string streams.
  Result run(std::vector<std::string> args, const std::string& host = LUMEWAY_HOST_BINARY,
             bool terminal = false) {
    args.insert(args.begin(), {"--host", host});
    std::ostringstream out, err;
    int status = run_cli(args, out, err, CliEnvironment{"lumeway-cli", terminal, {}});
    return {status, out.str(), err.str()};
  }

  // A stand-in host: prints `bytes` (as octal escapes for printf), then runs
  // `then`. By default it swallows the requests until the channel closes,
  // keeping its standard output open meanwhile.
  std::string fake_host(const std::string& bytes, const std::string& then = "cat >/dev/null") {
    std::string escaped;
    // Each byte becomes a backslash and three octal digits, so quotes, percent signs, newlines and
    // NUL bytes pass both the shell's single quotes and printf's format: '{' (123) turns into
    // \173. The loop variable has to be unsigned: a negative char would be widened to an int with
    // far more than three octal digits and overrun the format.
    for (unsigned char c : bytes) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      escaped += buf;
    }
    // The counter gives each script its own path, so one test can hold several hosts at once.
    std::string path = dir_ + "/fake-host-" + std::to_string(++scripts_);
    // The stream is a temporary that closes at the end of this statement, so the whole script is
    // on disk before it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\nprintf '" << escaped << "'\n" << then << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  test::TempDir folder_{"lumeway-cli"};
  std::string dir_;
  int scripts_ = 0;
};

TEST_F(RunCli, PingsTheRealHost) {
  Result r = run({"ping"});
  EXPECT_EQ(r.status, EXIT_OK) << r.err;
  EXPECT_EQ(r.out, "lumeway-host 1.0.1 answers (protocol 1)\n");
  EXPECT_EQ(r.err, "");

  r = run({"ping", "--json"});
  EXPECT_EQ(r.status, EXIT_OK);
  // The id of 1 is the client's own number for its request. The scripted replies in the tests
  // below carry the same id, or they would be passed over.
  EXPECT_EQ(r.out, "{\"ok\": true, \"protocol\": 1, \"app\": \"1.0.1\", \"id\": 1}\n");
}

TEST_F(RunCli, AnErrorReplyGivesItsTextAndCodeAndExitStatusOne) {
  std::string body =
      R"({"ok": false, "error": "no TV / DLNA renderer found in this network", "code": "no_device", "id": 1})";
  std::string host = fake_host(test::frame(body));
  Result r = run({"status"}, host);
  EXPECT_EQ(r.status, EXIT_ERROR_REPLY);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("status failed: no TV / DLNA renderer found in this network (code: "
                       "no_device)"),
            std::string::npos)
      << r.err;

  // With --json the error reply goes to standard output as it came, and the exit status still
  // tells of the failure. The option stands before the command here and after it in the ping test;
  // both places count.
  r = run({"--json", "status"}, host);
  EXPECT_EQ(r.status, EXIT_ERROR_REPLY);
  EXPECT_EQ(r.out, body + "\n");
}

TEST_F(RunCli, SkipsRepliesToOtherRequests) {
  // Both frames are written at once. The one with id 99 has to be dropped without ending the wait
  // for id 1.
  std::string host = fake_host(test::frame(R"({"ok": true, "id": 99})") +
                               test::frame(R"({"ok": true, "id": 1, "tv": "Den"})"));
  Result r = run({"cast", "https://x.com/a/status/1", "--quiet"}, host);
  EXPECT_EQ(r.status, EXIT_OK) << r.err;
  EXPECT_EQ(r.out, "Playing on Den\n");
}

TEST_F(RunCli, HostFailuresGiveExitStatusThree) {
  struct Case {
    std::string host;
    std::vector<std::string> extra;
    const char* message;
  };
  // Read as a length prefix, four 0xFF bytes announce 4294967295 bytes in either byte order. No
  // body follows, so the client must refuse on the length alone.
  std::string huge(4, '\xff');
  // The silent host stays alive, so only the 1 s timeout can end that case. The last one sends the
  // first 8 bytes of a frame and exits 0.2 s later, which ends the output in the middle of a
  // reply.
  const Case cases[] = {
      {dir_ + "/missing", {}, "cannot start lumeway-host"},
      {fake_host("", "exit 4"), {}, "lumeway-host"},
      {fake_host(huge), {}, "reply of 4294967295 bytes is too large"},
      {fake_host(test::frame("[1, 2]")), {}, "not a reply"},
      {fake_host(test::frame(R"({"id": 1})")), {}, "not a reply"},
      {fake_host(""), {"--timeout", "1"}, "no reply from lumeway-host within 1 s"},
      {fake_host(test::frame(R"({"ok": true,)").substr(0, 8), "sleep 0.2"),
       {},
       "ended without a reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"ping"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto start = std::chrono::steady_clock::now();
    Result r = run(args, c.host);
    EXPECT_EQ(r.status, EXIT_HOST_FAILED);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(host: " + c.host + ")"), std::string::npos) << r.err;
    // A wide limit that only catches a run that hangs; the longest scripted wait is the 1 s
    // timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

TEST_F(RunCli, ShowsProgressWhileDiscoveryRuns) {
  std::string reply = test::frame(R"({"ok": true, "devices": [], "id": 1})");
  // The reply comes after a second: long enough for the progress line.
  std::string host =
      fake_host("", "sleep 1\n" + std::string("cat '") + dir_ + "/reply'\ncat >/dev/null");
  // The reply lies in a file because fake_host prints its own bytes before `then` runs, which
  // would put them ahead of the sleep. The script opens the file only when it runs, so writing it
  // after the script is early enough.
  std::ofstream(dir_ + "/reply", std::ios::binary) << reply;

  Result r = run({"devices"}, host);
  EXPECT_EQ(r.status, EXIT_OK) << r.err;
  EXPECT_NE(r.out.find("No devices found"), std::string::npos);
  EXPECT_EQ(r.err, "lumeway-cli: searching the network for devices ...\n");

  r = run({"devices"}, host, /*terminal=*/true);
  EXPECT_NE(r.err.find("searching the network for devices ("), std::string::npos);
  EXPECT_EQ(r.err.substr(r.err.size() - 4), "\r\033[K");  // the line is wiped at the end

  r = run({"devices", "--quiet"}, host);
  EXPECT_EQ(r.err, "");
}

TEST_F(RunCli, UsageErrorsNeedNoHost) {
  // The host path does not exist, so an attempt to start it would give EXIT_HOST_FAILED in place
  // of the statuses expected here.
  Result r = run({"frobnicate"}, dir_ + "/missing");
  EXPECT_EQ(r.status, EXIT_USAGE);
  EXPECT_NE(r.err.find("unknown command"), std::string::npos);
  r = run({"--help"}, dir_ + "/missing");
  EXPECT_EQ(r.status, EXIT_OK);
  EXPECT_NE(r.out.find("usage: lumeway-cli"), std::string::npos);
}

TEST(HostConnection, TheHostEndsWhenTheChannelCloses) {
  test::TempDir dir("lumeway-cli");
  ::setenv("LUMEWAY_DATA_DIR", dir.string().c_str(), 1);
  HostConnection host(LUMEWAY_HOST_BINARY, false);
  // All three requests go out before any reply is read, so waiting for id 2 has to get past the
  // replies to 0 and 1.
  for (int id = 0; id < 3; ++id) host.send(Json{{"type", "ping"}, {"id", id}});
  std::string last = host.wait_reply(Json(2), std::chrono::seconds(10));
  EXPECT_EQ(last, R"({"ok": true, "protocol": 1, "app": "1.0.1", "id": 2})");
  EXPECT_TRUE(host.close(std::chrono::seconds(10)));
}

TEST(HostConnection, FindsTheHostNextToItself) {
  std::string path = default_host_binary("ignored");
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "lumeway-host");
  EXPECT_EQ(path.front(), '/');
}

}  // namespace
}  // namespace lumeway::client
