// The upload process: when a start launches it, and how one run a minute
// and one at a time are kept.
#include "store/report_sync_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "local_http_server.h"
#include "net/local_channel.h"
#include "store/reports_file.h"
#include "store/state.h"
#include "store_fixture.h"

namespace lumeway {
namespace {

namespace fs = std::filesystem;
using store_test::CannedAnswer;
using store_test::LocalHttpServer;
using store_test::read_text;
using store_test::SeenRequest;
using store_test::write_text;

// Each test starts with one waiting report, no consent stored by this fixture, and a local server
// that LUMEWAY_SERVER points to. The tests then vary consent, the age of the stamp and who holds
// the lock, and count what reaches the server.
class ReportSyncProcessTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The handler reads answer_ when a request arrives, so a test can still change the answer
    // after SetUp, as long as it does so before the run.
    server_ = std::make_unique<LocalHttpServer>([this](const SeenRequest&) { return answer_; });
    ::setenv("LUMEWAY_SERVER", server_->url().c_str(), 1);
    answer_.body = R"({"ok": true})";
    write_text(file(REPORTS_FILE_NAME), "{\"t\": 1}\n");
  }
  // Writes the choice straight into the state. set_reports_consent would also empty the reports
  // file on a no, and these tests need the waiting report to stay.
  void consent(bool reports) {
    update_state(store(), [&](Json& s) { s["consent"]["reports"] = reports; });
  }
  // The age lies in the file's modification time; the content is empty. A negative age puts the
  // stamp in the future.
  void stamp_aged(std::chrono::seconds age) {
    write_text(file(SYNC_STAMP_NAME), "");
    fs::last_write_time(file(SYNC_STAMP_NAME), fs::file_time_type::clock::now() - age);
  }
  std::unique_ptr<LocalHttpServer> server_;
  CannedAnswer answer_;
};

TEST_F(ReportSyncProcessTest, PendingAndRecentFollowTheFiles) {
  EXPECT_TRUE(reports_pending(dir()));
  write_text(file(REPORTS_FILE_NAME), "");
  EXPECT_FALSE(reports_pending(dir())) << "empty";
  fs::remove(file(REPORTS_FILE_NAME));
  EXPECT_FALSE(reports_pending(dir())) << "missing";

  EXPECT_FALSE(synced_recently(dir())) << "never";
  struct Case {
    std::chrono::seconds age;
    bool recent;
  };
  // The limit lies between 59 and 61 seconds. A stamp an hour ahead does not count as recent, or a
  // clock that was set back would hold up uploads until it caught up.
  for (Case c : {Case{std::chrono::seconds(0), true}, Case{std::chrono::seconds(59), true},
                 Case{std::chrono::seconds(61), false}, Case{std::chrono::seconds(-3600), false}}) {
    stamp_aged(c.age);
    EXPECT_EQ(synced_recently(dir()), c.recent) << c.age.count() << " s old";
  }
  stamp_aged(std::chrono::seconds(10));
  EXPECT_FALSE(synced_recently(dir(), 5)) << "a shorter interval (a test's) is over";
  EXPECT_TRUE(synced_recently(dir(), 60));
}

// A start launches a run only for reports the user agreed to send. (A
// program that cannot start shows each launch in the log.)
TEST_F(ReportSyncProcessTest, AStartLaunchesARunOnlyWithConsent) {
  const std::string program = (dir() / "no-such-program").string();
  const std::string launch = "cannot start the report sync:";
  start_pending_report_sync(store(), program);
  EXPECT_EQ(read_text(file(LOG_FILE_NAME)).find(launch), std::string::npos) << "not yet chosen";
  EXPECT_EQ(read_text(file(REPORTS_FILE_NAME)), "{\"t\": 1}\n");

  consent(false);
  start_pending_report_sync(store(), program);
  EXPECT_EQ(read_text(file(LOG_FILE_NAME)).find(launch), std::string::npos);

  consent(true);
  start_pending_report_sync(store(), program);
  EXPECT_NE(read_text(file(LOG_FILE_NAME)).find(launch), std::string::npos);
}

TEST_F(ReportSyncProcessTest, OneRunAMinuteAndOneAtATime) {
  consent(true);
  {
    // Consent is given and no stamp exists, so the held lock is the only thing that can stop this
    // run. With no wait allowed it gives up at once and still returns 0. The block frees the lock
    // for the runs below.
    UniqueFd other_run = try_lock_exclusive(file(SYNC_LOCK_NAME));
    ASSERT_TRUE(other_run);
    EXPECT_EQ(run_report_sync_process(store(), {.lock_wait = std::chrono::milliseconds(0)}), 0);
  }
  EXPECT_EQ(server_->connections(), 0) << "another run held the lock throughout";

  stamp_aged(std::chrono::seconds(10));
  EXPECT_EQ(run_report_sync_process(store()), 0);
  EXPECT_EQ(server_->connections(), 0) << "a run began 10 s ago";

  stamp_aged(std::chrono::seconds(70));
  EXPECT_EQ(run_report_sync_process(store()), 0);
  EXPECT_EQ(server_->requests().size(), 1u);
  // The server accepted the upload, so the sent report is gone from the file.
  EXPECT_EQ(read_text(file(REPORTS_FILE_NAME)), "");
  EXPECT_TRUE(synced_recently(dir())) << "the run renewed the stamp";
}

TEST_F(ReportSyncProcessTest, AShorterIntervalHandedDownIsTheOneKept) {
  consent(true);
  // The same age stopped a run under the default interval in the test above; with 5 seconds it no
  // longer does.
  stamp_aged(std::chrono::seconds(10));
  EXPECT_EQ(run_report_sync_process(store(), {.interval = 5}), 0);
  EXPECT_EQ(server_->requests().size(), 1u) << "the last run began 10 s ago";
}

TEST_F(ReportSyncProcessTest, WithoutConsentNothingIsSentAndTheMinuteStaysFree) {
  consent(false);
  EXPECT_EQ(run_report_sync_process(store()), 0);
  EXPECT_EQ(server_->connections(), 0);
  // A run that finds no consent must not write the stamp. Otherwise the run right after the user's
  // yes would be turned away as too early.
  EXPECT_FALSE(synced_recently(dir()));
  consent(true);
  EXPECT_EQ(run_report_sync_process(store()), 0);
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(ReportSyncProcessTest, ARunWaitsForTheOneBeforeIt) {
  // The run a start began may still hold the lock, having found no consent,
  // when the user's yes starts the next one.
  consent(true);
  UniqueFd earlier_run = try_lock_exclusive(file(SYNC_LOCK_NAME));
  ASSERT_TRUE(earlier_run);
  // launch::async forces a real thread. A deferred call would not start until get(), and the wait
  // below would report deferred instead of timeout.
  auto next = std::async(std::launch::async, [this] { return run_report_sync_process(store()); });
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Must come before get(), which waits for a run that is itself waiting for this lock.
  earlier_run.reset();
  EXPECT_EQ(next.get(), 0);
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(ReportSyncProcessTest, FailuresOfTheRunGoToTheLog) {
  consent(true);
  // The status stays 200, so it is the body that makes the run fail. The failure shows in the log,
  // not in the return value.
  answer_.body = "<html>maintenance</html>";
  answer_.content_type = "text/html";
  EXPECT_EQ(run_report_sync_process(store()), 0);
  EXPECT_NE(read_text(file("lumeway.log")).find("report sync failed: "), std::string::npos)
      << read_text(file("lumeway.log"));
  EXPECT_EQ(read_text(file(REPORTS_FILE_NAME)), "{\"t\": 1}\n") << "kept for a later run";
}

}  // namespace
}  // namespace lumeway
