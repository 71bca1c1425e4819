/*
 * Drives the report upload against a local HTTP server and checks both what goes over the wire and
 * what stays in the reports file. The fixture points LUMEWAY_SERVER at that server and answers
 * requests through reply(), which hands out the answer a test has set. A typical test stores
 * consent, writes event lines straight to disk, calls run_report_sync() and then inspects the
 * recorded requests, the file or the log. The environment has to be set before store() is called,
 * because store() builds its Store from the environment as it stands then. A derived fixture
 * overrides reply() to record an event in the middle of an upload.
 */
#include "store/report_upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/coded_error.h"
#include "base/log.h"
#include "base/version.h"
#include "local_http_server.h"
#include "store/reports.h"
#include "store/reports_file.h"
#include "store/state.h"
#include "store_fixture.h"
#include "support/error_code.h"

namespace lumeway {
namespace {

using store_test::CannedAnswer;
using store_test::LocalHttpServer;
using store_test::PlainDevice;
using store_test::read_text;
using store_test::SeenRequest;
using store_test::write_text;
using ::testing::HasSubstr;

// `count` stored events, told apart by `t` (0 is the oldest).
std::string stored_events(int count) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += R"({"t": )" + std::to_string(i) +
            R"(, "ok": true})"
            "\n";
  return text;
}

CannedAnswer answer(int status, std::string body) {
  CannedAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// The test thread sets answer_ and the server's callback reads it, so both go through
// answer_lock_. reply() is virtual so that a derived fixture can act while the upload is still
// waiting for its answer.
class ReportUploadTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    // The base SetUp() sets LUMEWAY_SERVER to an empty text, so it must run before the local
    // server's address is set; the other way round the address would be wiped.
    StoreTest::SetUp();
    server_ = std::make_unique<LocalHttpServer>([this](const SeenRequest& r) { return reply(r); });
    ::setenv("LUMEWAY_SERVER", server_->url().c_str(), 1);
  }
  void TearDown() override {
    // The server goes while the fixture is still whole. Its callback holds `this` and uses
    // answer_lock_ and answer_, which are declared after server_ and would otherwise be destroyed
    // before it.
    server_.reset();
    StoreTest::TearDown();
  }

  virtual CannedAnswer reply(const SeenRequest&) {
    std::lock_guard<std::mutex> guard(answer_lock_);
    return answer_;
  }
  void answer_with(CannedAnswer a) {
    std::lock_guard<std::mutex> guard(answer_lock_);
    answer_ = std::move(a);
  }
  // Stores the value just as given, unlike set_reports_consent(), which turns it into a boolean
  // first. Returns the saved state, from which a test can take the install id.
  Json consent(const Json& reports) {
    return update_state(store(), [&](Json& s) { s["consent"]["reports"] = reports; });
  }

  std::unique_ptr<LocalHttpServer> server_;
  std::mutex answer_lock_;
  CannedAnswer answer_ = answer(200, R"({"ok": true})");
};

TEST_F(ReportUploadTest, AcceptedUploadSendsTheNewest20AndEmptiesTheFile) {
  Json state = consent(true);
  write_text(file(REPORTS_FILE_NAME), stored_events(200));
  run_report_sync(store());
  ASSERT_EQ(server_->requests().size(), 1u);
  SeenRequest request = server_->requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/reports");
  EXPECT_EQ(request.headers["content-type"], "application/json");
  EXPECT_EQ(request.headers["user-agent"], UA);
  Json body = parse_json(request.body);
  EXPECT_EQ(to_json_text(body), request.body);  // our own JSON text form
  EXPECT_EQ(body.begin().key(), "install_id");
  EXPECT_EQ(body["install_id"], state["install_id"]);
  ASSERT_EQ(body["events"].size(), 20u);
  // The file holds t = 0 to 199, so the newest 20 begin at 180, and they are sent oldest first.
  for (int k = 0; k < 20; ++k) EXPECT_EQ(body["events"][k]["t"], 180 + k);
  // An accepted upload empties the file but does not remove it. The 180 older events that were not
  // sent are gone as well.
  EXPECT_TRUE(std::filesystem::exists(file(REPORTS_FILE_NAME)));
  EXPECT_EQ(read_text(file(REPORTS_FILE_NAME)), "");
}

// Only a stored true counts as consent here: null, false and even the number 1 send nothing and
// leave the file as it was.
TEST_F(ReportUploadTest, WithoutConsentNothingIsSent) {
  write_text(file(REPORTS_FILE_NAME), stored_events(3));
  for (const Json& reports : {Json(), Json(false), Json(1)}) {
    SCOPED_TRACE(to_json_text(reports));
    consent(reports);
    run_report_sync(store());
  }
  EXPECT_EQ(server_->connections(), 0);
  EXPECT_EQ(read_text(file(REPORTS_FILE_NAME)), stored_events(3));
}

// An upload counts as accepted only with status 200 and a JSON object whose "ok" is exactly true.
// With any of the answers below the events must stay on disk for a later sync.
TEST_F(ReportUploadTest, RefusalsLeaveTheFileUnchanged) {
  consent(true);
  write_text(file(REPORTS_FILE_NAME), stored_events(5));
  const CannedAnswer refusals[] = {
      answer(500, "Internal <b>error</b>"),  // not JSON
      answer(500, R"({"ok": true})"),        // not 200, whatever it says
      answer(201, R"({"ok": true})"),        //
      answer(200, R"({"ok": false})"),       //
      answer(200, R"({"ok": "yes"})"),       // not exactly true
      answer(200, R"([true])"),              //
      answer(200, "accepted"),               // 2xx but not JSON: a failure
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.body);
    answer_with(refusal);
    run_report_sync(store());
    EXPECT_EQ(read_text(file(REPORTS_FILE_NAME)), stored_events(5));
  }
  // Seven refusals make seven connections: a refused upload is not repeated within a sync, and it
  // does not hold back the next sync.
  EXPECT_EQ(server_->connections(), 7);
}

// An error status does not throw: a JSON body is passed on with its status, and a body that is not
// JSON is replaced by a general "server error" object. A 200 without JSON throws instead, so a
// caller can't take it for success.
TEST_F(ReportUploadTest, ServerPostAnswers) {
  answer_with(answer(500, "Internal <b>error</b>"));
  ServerAnswer a = server_post(store(), "/v1/x", Json{{"a", 1}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(to_json_text(a.body), R"({"ok": false, "error": "server error"})");

  answer_with(answer(403, R"({"ok": false, "error": "banned"})"));
  a = server_post(store(), "/v1/x", Json{{"a", 1}});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body["error"], "banned");

  answer_with(answer(200, "not json"));
  EXPECT_THROW(server_post(store(), "/v1/x", Json::object()), std::runtime_error);
}

TEST_F(ReportUploadTest, UnusableFilesSendNothing) {
  consent(true);
  run_report_sync(store());  // no file at all
  // A sync that finds no file must not create one.
  EXPECT_FALSE(std::filesystem::exists(file(REPORTS_FILE_NAME)));
  write_text(file(REPORTS_FILE_NAME), "\n  \n");  // no events
  run_report_sync(store());
  // The line break splits this into `{"t": ` and `"ok": true}`, and neither half parses alone.
  write_text(file(REPORTS_FILE_NAME), "{\"t\": \n\"ok\": true}\n");  // torn lines only
  run_report_sync(store());
  EXPECT_EQ(server_->connections(), 0);
}

// A line torn by a crash (here the first) costs only itself: the events
// around it leave, and the log tells how many lines were dropped.
TEST_F(ReportUploadTest, TornLinesAreDroppedAndLogged) {
  consent(true);
  // This makes four lines: a torn start, the whole events 0 and 1, and a torn end. Two events are
  // sent and two lines are counted as dropped; the accepted upload then clears the torn lines too.
  write_text(file(REPORTS_FILE_NAME), "{\"t\": 9, \"o\n" + stored_events(2) + "k\": true}\n");
  run_report_sync(store());
  ASSERT_EQ(server_->requests().size(), 1u);
  Json events = parse_json(server_->requests()[0].body)["events"];
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["t"], 0);
  EXPECT_EQ(events[1]["t"], 1);
  EXPECT_EQ(read_text(file(REPORTS_FILE_NAME)), "");
  EXPECT_THAT(read_text(file(LOG_FILE_NAME)), HasSubstr(" report lines dropped, not JSON: 2\n"));
}

// The request path begins with a slash of its own, so an untrimmed address would give the target
// "////v1/reports".
TEST_F(ReportUploadTest, ServerAddressLosesTrailingSlashes) {
  ::setenv("LUMEWAY_SERVER", (server_->url() + "///").c_str(), 1);
  EXPECT_EQ(store().server_url(), server_->url());
  consent(true);
  write_text(file(REPORTS_FILE_NAME), stored_events(1));
  run_report_sync(store());
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].target, "/v1/reports");

  ::unsetenv("LUMEWAY_SERVER");
  // With the variable unset the built-in address applies. Only the configuration is read here; no
  // request is made.
  EXPECT_EQ(store().server_url(), "https://api.lumeway.app");
  ::setenv("LUMEWAY_SERVER", "/", 1);
  // Trimming leaves nothing of a lone slash, which gives the same empty address as in the next
  // test.
  EXPECT_EQ(store().server_url(), "");
}

// A variable set to an empty text switches the upload off, even with consent, while an unset one
// selects the built-in address.
TEST_F(ReportUploadTest, EmptyServerAddressSendsNothing) {
  ::setenv("LUMEWAY_SERVER", "", 1);
  consent(true);
  write_text(file(REPORTS_FILE_NAME), stored_events(3));
  run_report_sync(store());
  EXPECT_EQ(server_->connections(), 0);
  EXPECT_EQ(read_text(file(REPORTS_FILE_NAME)), stored_events(3));
}

TEST_F(ReportUploadTest, UnreachableServiceIsOfflineAndLogged) {
  consent(true);
  write_text(file(REPORTS_FILE_NAME), stored_events(3));

  store_test::RefusingPort refusing;
  ::setenv("LUMEWAY_SERVER", ("http://127.0.0.1:" + std::to_string(refusing.port())).c_str(), 1);
  try {
    server_post(store(), "/v1/reports", Json::object());
    ADD_FAILURE() << "no failure";
  } catch (const CodedError& e) {
    EXPECT_STREQ(e.what(), "cannot reach the Lumeway server");
    EXPECT_EQ(test::code_text(e), "offline");
  }
  // The same failure that server_post() throws is caught inside the sync and ends up as a log
  // line.
  run_report_sync(store());
  EXPECT_THAT(read_text(file(LOG_FILE_NAME)),
              HasSubstr(" sync skipped: cannot reach the Lumeway server"));

  ::setenv("LUMEWAY_SERVER", server_->url().c_str(), 1);
  // A connection that is reset and one that never gets an answer count as failures like a refused
  // one. The 0.5 passed to both calls keeps the stalled case short.
  for (auto action : {CannedAnswer::Action::reset, CannedAnswer::Action::stall}) {
    CannedAnswer a;
    a.action = action;
    answer_with(a);
    EXPECT_THROW(server_post(store(), "/v1/reports", Json::object(), 0.5), CodedError);
    run_report_sync(store(), 0.5);
  }
  EXPECT_EQ(read_text(file(REPORTS_FILE_NAME)), stored_events(3));
}

// An event recorded while the upload waits for the service must survive the
// emptying that follows.
class UploadRaceTest : public ReportUploadTest {
 protected:
  CannedAnswer reply(const SeenRequest&) override {
    std::lock_guard<std::mutex> guard(recorder_lock_);
    // The future is kept in a member because the destructor of a future from std::async waits for
    // its task. A local one would hold back the answer until the recorder had finished, and that
    // could block for good if the upload kept the reports lock meanwhile.
    recorder_ = std::async(std::launch::async, [this] {
      DeviceInfo info;
      info.manufacturer = "Sony";
      PlainDevice tv(info);
      record_event(store(), tv, Rendition{"https://v.example/a.mp4", 1000, 1, 1}, true);
    });
    // Give the recorder every chance to reach the reports lock first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return answer(200, R"({"ok": true})");
  }
  std::mutex recorder_lock_;
  std::future<void> recorder_;
};

TEST_F(UploadRaceTest, EventKeptDuringTheUploadIsNotLost) {
  consent(true);
  write_text(file(REPORTS_FILE_NAME), stored_events(4));
  run_report_sync(store());
  {
    std::lock_guard<std::mutex> guard(recorder_lock_);
    // The future is valid only if a request reached reply(). get() then waits for the recorder and
    // rethrows whatever it threw, so the file is read only after the event has been recorded.
    ASSERT_TRUE(recorder_.valid());
    recorder_.get();
  }
  std::vector<Json> events = parse_report_lines(read_text(file(REPORTS_FILE_NAME))).events;
  // The four stored events were uploaded and removed; the one left is the recorder's, known by its
  // maker.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["device"]["maker"], "Sony");
}

}  // namespace
}  // namespace lumeway
