// The store's requests through the real host binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "local_http_server.h"
#include "store/reports_file.h"
#include "store/state.h"
#include "store/store.h"
#include "store_fixture.h"
#include "support/host_process.h"
#include "util/json.h"

namespace lumeway {
namespace {

using store_test::CannedAnswer;
using store_test::LocalHttpServer;
using store_test::read_text;
using store_test::SeenRequest;
using store_test::write_text;
using test::HostProcess;
namespace fs = std::filesystem;

// Bounds a single wait, not a whole test: one reply in `ask`, the first request in `uploaded`, or
// one `eventually` loop.
constexpr auto REPLY_WAIT = std::chrono::seconds(20);

// Sends one frame and takes the next frame back as its reply, so replies to earlier `send_frame`
// calls must be read first. Without a reply in time the test is marked failed with the host's
// stderr, but it goes on with an empty Json, so the caller's own comparisons run too.
Json ask(HostProcess& host, const std::string& request) {
  host.send_frame(request);
  auto reply = host.read_frame(REPLY_WAIT);
  if (!reply) {
    ADD_FAILURE() << "no reply to " << request << "\n" << host.stderr_text();
    return Json();
  }
  return parse_json(*reply);
}

// Polls (bounded) until `done` holds.
template <typename Done>
bool eventually(Done done) {
  // The steady clock keeps the bound right when the system time is changed. The condition is tried
  // before the deadline is looked at, so one that already holds succeeds without a sleep.
  auto deadline = std::chrono::steady_clock::now() + REPLY_WAIT;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Gives each test its own folder, handed to the hosts as their data folder. A test can thus lay
// down a state file before the host starts and read what the host left there afterwards.
class StoreHostTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::make_temp_dir("lumeway-store-host"); }
  // The error_code form of `remove_all` does not throw on a file system error, so a failed
  // clean-up cannot break an otherwise finished test.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // These entries replace the defaults `HostProcess` sets, the data folder among them. The server
  // defaults to a loopback address and the update address to empty, so a test that wants either
  // has to name it.
  std::map<std::string, std::string> env(const std::string& server = "http://127.0.0.1:9") {
    return {{"LUMEWAY_DATA_DIR", dir_.string()},
            {"LUMEWAY_SERVER", server},
            {"LUMEWAY_UPDATE_URL", ""}};
  }
  fs::path file(const char* name) const { return dir_ / name; }

  fs::path dir_;
};

TEST_F(StoreHostTest, SettingsStoresTheTruthAndAnswersTheStoredValue) {
  HostProcess host(env());
  struct Step {
    const char* request;
    const char* reply;
  };
  // The order matters, as the steps share one process and one state file. Reports start as null,
  // an explicit null stores false, 1 stores true, a request without the field reads that true
  // back, and an empty string stores false again.
  const Step steps[] = {
      {R"({"type": "settings", "id": 1})", R"({"ok": true, "reports": null, "id": 1})"},
      {R"({"type": "settings", "reports": null, "id": 2})",
       R"({"ok": true, "reports": false, "id": 2})"},
      {R"({"type": "settings", "reports": 1, "id": 3})",
       R"({"ok": true, "reports": true, "id": 3})"},
      {R"({"type": "settings", "id": 4})", R"({"ok": true, "reports": true, "id": 4})"},
      {R"({"type": "settings", "reports": "", "id": 5})",
       R"({"ok": true, "reports": false, "id": 5})"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.request);
    // Compares serialized text, so a change in the order of the reply's fields fails here as well.
    EXPECT_EQ(to_json_text(ask(host, step.request)), step.reply);
  }
  // The last step sent an empty string, so the file must now hold the boolean false and not the
  // string itself.
  Json consent = parse_json(read_text(file(STATE_FILE_NAME)))["consent"];
  EXPECT_EQ(consent["reports"], false);
  EXPECT_EQ(consent["policy"], "1");
}

TEST_F(StoreHostTest, UnwritableDataFolderMakesSettingsFailAndKeepsTheOldState) {
  std::string old_state = R"({"install_id": "11111111-2222-4333-8444-555555555555", "created": 1, )"
                          R"("consent": {"reports": false, "at": 1, "policy": "1"}})";
  write_text(file(STATE_FILE_NAME), old_state);
  // A folder where the temporary file must go stops the write, as root too.
  fs::create_directory(file(STATE_TMP_NAME));
  // Permission bits do not stop root, so for root the folder in the temporary file's place is the
  // only obstacle.
  if (::geteuid() != 0) fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  HostProcess host(env());
  Json reply = ask(host, R"({"type": "settings", "reports": true, "id": "s"})");
  // Write access comes back before the checks, because `TearDown` needs it to delete the folder's
  // contents.
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["code"], nullptr);
  EXPECT_THAT(reply["error"].get<std::string>(), ::testing::HasSubstr("state.tmp"));
  EXPECT_EQ(reply["id"], "s");
  EXPECT_EQ(read_text(file(STATE_FILE_NAME)), old_state);
}

TEST_F(StoreHostTest, DiagnosticsOfAFreshProcessWithoutLog) {
  HostProcess host(env(""));
  Json reply = ask(host, R"({"type": "diagnostics", "id": 1})");
  ASSERT_EQ(reply["ok"], true);
  std::string text = reply["text"];
  EXPECT_TRUE(text.starts_with("Lumeway 1.0.1\nOS: ")) << text;
  EXPECT_TRUE(text.ends_with("\nDevices seen:\nRecent log:\n  (empty)")) << text;
}

TEST_F(StoreHostTest, TwoProcessesSavingAtOnceKeepTheStateWhole) {
  Store store(StoreConfig{dir_, "", ""});
  // Taken before either host starts, this state supplies the install id that must survive the
  // competing saves.
  Json first = get_state(store);
  HostProcess a(env(""));
  HostProcess b(env(""));
  constexpr int EACH = 40;
  // The frames for both hosts go out before any reply is read, so the two have work queued at the
  // same time and their saves can overlap. The value flips each round, false for even i and true
  // for odd, ending with true at i = 39.
  for (int i = 0; i < EACH; ++i) {
    std::string value = i % 2 ? "true" : "false";
    a.send_frame(R"({"type": "settings", "reports": )" + value + "}");
    b.send_frame(R"({"type": "settings", "reports": )" + value + "}");
  }
  for (HostProcess* host : {&a, &b}) {
    for (int i = 0; i < EACH; ++i) {
      auto reply = host->read_frame(REPLY_WAIT);
      ASSERT_TRUE(reply);
      EXPECT_EQ(parse_json(*reply)["ok"], true) << *reply;
    }
  }
  // A torn or mixed write would show as unreadable JSON or a different install id, and an
  // unfinished save as a leftover temporary file.
  Json last = parse_json(read_text(file(STATE_FILE_NAME)));
  EXPECT_EQ(last["install_id"], first["install_id"]);
  EXPECT_FALSE(fs::exists(file(STATE_TMP_NAME)));
}

TEST_F(StoreHostTest, UpdateTwiceReadsOnce) {
  LocalHttpServer server([](const SeenRequest&) {
    CannedAnswer answer;
    answer.body = R"({"version": "1.2.0"})";
    return answer;
  });
  auto e = env("");
  e["LUMEWAY_UPDATE_URL"] = server.url("/latest.json");
  HostProcess host(e);
  const char* expected =
      R"({"ok": true, "current": "1.0.1", "latest": "1.2.0", "available": true, "id": 1})";
  EXPECT_EQ(to_json_text(ask(host, R"({"type": "update", "id": 1})")), expected);
  // The same id is used again so that the whole reply can be compared with the same text; the
  // connection count then shows that the second answer needed no new read.
  EXPECT_EQ(to_json_text(ask(host, R"({"type": "update", "id": 1})")), expected);
  EXPECT_EQ(server.connections(), 1);
}

// Adds a server that answers any request with success and a file of two kept reports. `SetUp`
// writes no consent, so a test calls `store_consent` before it starts a host.
class StoreHostSyncTest : public StoreHostTest {
 protected:
  void SetUp() override {
    // The base class goes first because `file` builds its paths from the folder made there.
    StoreHostTest::SetUp();
    server_ = std::make_unique<LocalHttpServer>([](const SeenRequest&) {
      CannedAnswer answer;
      answer.body = R"({"ok": true})";
      return answer;
    });
    write_text(file(REPORTS_FILE_NAME), "{\"t\": 1}\n{\"t\": 2}\n");
  }
  void store_consent(bool reports) {
    write_text(file(STATE_FILE_NAME),
               std::string(R"({"install_id": "id-1", "consent": {"reports": )") +
                   (reports ? "true" : "false") + "}}");
  }
  // Waits for two things in turn: the request reaching the server, then the reports file becoming
  // empty. The second needs its own wait, since the server sees the request before the host can
  // act on the answer.
  bool uploaded() {
    return server_->wait_for_requests(1, REPLY_WAIT) &&
           eventually([&] { return read_text(file(REPORTS_FILE_NAME)).empty(); });
  }
  std::unique_ptr<LocalHttpServer> server_;
};

TEST_F(StoreHostSyncTest, StartUpUploadsKeptReports) {
  store_consent(true);
  HostProcess host(env(server_->url()));
  ASSERT_TRUE(uploaded());
  Json body = parse_json(server_->requests()[0].body);
  // The two lines of the reports file arrive as one array, in file order, beside the stored
  // install id.
  EXPECT_EQ(to_json_text(body), R"({"install_id": "id-1", "events": [{"t": 1}, {"t": 2}]})");
}

TEST_F(StoreHostSyncTest, OneShotConnectionsUploadWithoutWaitingForIt) {
  store_consent(true);
  // As sendNativeMessage does: one request, one reply, the channel closed.
  for (int i = 0; i < 5; ++i) {
    HostProcess host(env(server_->url()));
    EXPECT_EQ(ask(host, R"({"type": "ping"})")["ok"], true);
    host.close_stdin();
    EXPECT_EQ(host.wait_exit(std::chrono::seconds(5)), 0);
    // End of stream comes once no process holds the write end any more, so this also covers
    // whatever carries on the upload after the host has exited.
    EXPECT_TRUE(host.output_closed(std::chrono::seconds(5))) << "the upload holds no pipe";
  }
  ASSERT_TRUE(uploaded());
  EXPECT_EQ(server_->requests().size(), 1u) << "at most one run a minute";
}

TEST_F(StoreHostSyncTest, TurningReportsOnInAOneShotConnectionUploads) {
  store_consent(false);
  HostProcess host(env(server_->url()));
  EXPECT_EQ(ask(host, R"({"type": "settings", "reports": true})")["reports"], true);
  host.close_stdin();
  // The host has to exit promptly although an upload was just asked for; the upload is then
  // checked after the process has gone.
  EXPECT_EQ(host.wait_exit(std::chrono::seconds(5)), 0);
  ASSERT_TRUE(uploaded());
}

TEST_F(StoreHostSyncTest, TurningReportsOnStartsAnUpload) {
  store_consent(false);
  HostProcess host(env(server_->url()));
  // The start-up run finds no consent and sends nothing.
  EXPECT_EQ(ask(host, R"({"type": "ping"})")["ok"], true);
  // With no connection up to this point, the upload seen below must come from switching reports
  // on.
  EXPECT_EQ(server_->connections(), 0);
  EXPECT_EQ(ask(host, R"({"type": "settings", "reports": true})")["reports"], true);
  ASSERT_TRUE(uploaded());
}

}  // namespace
}  // namespace lumeway
