/*
 * Exercises the update check in layers: first the parsing of a version and of the published
 * document, then the full check against a local HTTP server. The server's address reaches the code
 * through an environment variable, and the outcome is kept in the stored state under "update", as
 * the latest version and the time of the next check. Tests that need a fresh read therefore erase
 * that entry or set its time to 0 before calling `update_info`. The server's connection count
 * tells a real read from an answer out of the cache.
 */
#include "store/update_check.h"

#include <gtest/gtest.h>

#include "base/version.h"
#include "local_http_server.h"
#include "store/state.h"
#include "store_fixture.h"

namespace lumeway {
namespace {

using store_test::CannedAnswer;
using store_test::LocalHttpServer;
using store_test::SeenRequest;
using store_test::write_text;

// A version is a JSON string of exactly three dot-separated numbers of one to four digits. Leading
// zeros are accepted, so "0000.9999.0" gives 0, 9999, 0, while the five digits of "12345", an
// empty part, a prefix or any surrounding space give no version. A JSON number, null or array is
// refused even when its contents look right.
TEST(VersionTuple, Table) {
  struct Case {
    const char* json;
    std::optional<VersionTuple> parts;
  };
  const Case cases[] = {
      {R"("1.0.1")", VersionTuple{1, 0, 1}},
      {R"("1.0.10")", VersionTuple{1, 0, 10}},
      {R"("0000.9999.0")", VersionTuple{0, 9999, 0}},
      {R"("v1.0.2")", std::nullopt},
      {R"("1.0")", std::nullopt},
      {R"("1.0.0.1")", std::nullopt},
      {R"("1.0.12345")", std::nullopt},
      {R"("1.0.1 ")", std::nullopt},
      {R"(" 1.0.1")", std::nullopt},
      {R"("1..1")", std::nullopt},
      {R"("1.0.1\n")", std::nullopt},
      {R"("")", std::nullopt},
      {"1.5", std::nullopt},
      {"null", std::nullopt},
      {"[1, 0, 2]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(version_tuple(parse_json(c.json)), c.parts);
  }
}

TEST(VersionFromDocument, Table) {
  // Apart from its length this document is acceptable, so the refusal can come from the size limit
  // alone: the 5000 filler characters push the closing quote and brace past byte 4096.
  std::string padded = R"({"version": "2.0.0", "pad": ")" + std::string(5000, 'x') + "\"}";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"version": "1.2.3", "notes": "x"})", "1.2.3"},
      {R"({"version": "v1.2.3"})", std::nullopt},
      {R"({"version": "1.2"})", std::nullopt},
      {R"({"version": 1.2})", std::nullopt},
      {R"(["1.2.3"])", std::nullopt},
      {"not json", std::nullopt},
      {padded, std::nullopt},  // does not end within its first 4096 bytes
  };
  for (const auto& [body, version] : cases) {
    // The cut keeps the long filler out of failure messages.
    SCOPED_TRACE(body.substr(0, 40));
    EXPECT_EQ(version_from_document(body), version);
  }
}

class UpdateCheckTest : public store_test::StoreTest {
 protected:
  // A server that publishes `body` with `status` and counts the reads.
  std::unique_ptr<LocalHttpServer> publish(std::string body, int status = 200) {
    // The lambda captures by value because it goes on answering requests after `publish` has
    // returned and its parameters are gone.
    return std::make_unique<LocalHttpServer>([=](const SeenRequest&) {
      CannedAnswer answer;
      answer.status = status;
      answer.body = body;
      return answer;
    });
  }
  // Changes the environment of the whole test process and overwrites an earlier value, so a loop
  // can aim at a new server in each pass.
  void aim_at(const std::string& url) { ::setenv("LUMEWAY_UPDATE_URL", url.c_str(), 1); }
  // Reads the state anew on each call and gives a null Json when no check has been recorded.
  Json cache() { return get_state(store()).value("update", Json()); }
};

TEST_F(UpdateCheckTest, NumbersAreComparedNotTextAndOneReadADay) {
  auto server = publish(R"({"version": "1.0.10"})");
  aim_at(server->url("/latest.json"));
  std::int64_t before = now_seconds();
  Json reply = update_info(store());
  EXPECT_EQ(to_json_text(reply),
            R"({"ok": true, "current": "1.0.1", "latest": "1.0.10", "available": true})");
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].target, "/latest.json");
  EXPECT_EQ(server->requests()[0].headers["user-agent"], UA);
  EXPECT_EQ(cache()["latest"], "1.0.10");
  // `before` was taken ahead of the call, so this lower bound holds even if the clock moves to the
  // next second during the read.
  EXPECT_GE(cache()["next_check"].get<std::int64_t>(), before + UPDATE_CHECK_INTERVAL);

  EXPECT_EQ(update_info(store()), reply);
  EXPECT_EQ(server->connections(), 1);
}

TEST_F(UpdateCheckTest, SameOrOlderVersionIsCachedButNotOffered) {
  for (const char* version : {"1.0.1", "0.9.9"}) {
    SCOPED_TRACE(version);
    auto server = publish(std::string(R"({"version": ")") + version + "\"}");
    aim_at(server->url());
    // Without this the second version would be answered from the entry that the first pass stored,
    // and its server would never be asked.
    update_state(store(), [](Json& s) { s.erase("update"); });
    EXPECT_EQ(to_json_text(update_info(store())),
              R"({"ok": true, "current": "1.0.1", "latest": null, "available": false})");
    // The reply hides a version that is not newer, yet the cache still records what the server
    // published.
    EXPECT_EQ(cache()["latest"], version);
  }
}

TEST_F(UpdateCheckTest, BadDocumentsCountAsFailedReads) {
  // The entry with status 500 carries a valid document, so there the status alone makes the read
  // fail.
  const std::pair<std::string, int> answers[] = {
      {R"({"version": "v2.0.0"})", 200},
      {R"({"version": "2.0"})", 200},
      {R"({"version": 2.0})", 200},
      {R"({"version": "2.0.0", "pad": ")" + std::string(5000, 'x') + "\"}", 200},
      {R"({"version": "2.0.0"})", 500},
      {"<html>", 200},
  };
  for (const auto& [body, status] : answers) {
    SCOPED_TRACE(body.substr(0, 30));
    auto server = publish(body, status);
    aim_at(server->url());
    // An earlier successful read is due again.
    update_state(store(), [](Json& s) { s["update"] = {{"latest", "1.0.5"}, {"next_check", 0}}; });
    std::int64_t before = now_seconds();
    Json reply = update_info(store());
    EXPECT_EQ(server->connections(), 1);
    EXPECT_EQ(cache()["latest"], "1.0.5");
    std::int64_t next = cache()["next_check"].get<std::int64_t>();
    // A failed read moves the next check by the retry interval. The two bounds use the time before
    // and after the call, so the test does not depend on the exact second.
    EXPECT_GE(next, before + UPDATE_RETRY_INTERVAL);
    EXPECT_LE(next, now_seconds() + UPDATE_RETRY_INTERVAL);
    EXPECT_EQ(reply["latest"], "1.0.5");  // answered from the previous cache
    EXPECT_EQ(reply["available"], true);
  }
}

TEST_F(UpdateCheckTest, EmptyAddressMakesNoReadAndLeavesTheStateAlone) {
  auto server = publish(R"({"version": "9.9.9"})");
  // An address of nothing but blanks counts as empty after trimming.
  aim_at("  \t ");
  EXPECT_EQ(to_json_text(update_info(store())),
            R"({"ok": true, "current": "1.0.1", "latest": null, "available": false})");
  // The file's absence shows that not even a failed check was recorded, unlike the addresses with
  // other schemes below.
  EXPECT_FALSE(std::filesystem::exists(file(STATE_FILE_NAME)));
}

TEST_F(UpdateCheckTest, OtherSchemesMakeNoReadButRecordAFailure) {
  auto server = publish(R"({"version": "9.9.9"})");
  // The ftp address carries the real server's port, so a read that ignored the scheme would show
  // in the connection count.
  for (std::string url : {"ftp://127.0.0.1:" + std::to_string(server->port()) + "/latest.json",
                          std::string("file:///etc/hostname"), std::string("127.0.0.1/x")}) {
    SCOPED_TRACE(url);
    aim_at(url);
    update_state(store(), [](Json& s) { s.erase("update"); });
    std::int64_t before = now_seconds();
    EXPECT_EQ(update_info(store())["available"], false);
    EXPECT_EQ(cache()["latest"], nullptr);
    EXPECT_GE(cache()["next_check"].get<std::int64_t>(), before + UPDATE_RETRY_INTERVAL);
  }
  EXPECT_EQ(server->connections(), 0);
}

TEST_F(UpdateCheckTest, AddressIsTrimmedAndSchemeIsCaseBlind) {
  auto server = publish(R"({"version": "1.1.0"})");
  std::string url = server->url("/v.json");
  // Swaps the leading "http" for "HTTP" and puts a space before and a line break after, so one
  // read covers both the trimming and the scheme's case.
  aim_at(" HTTP" + url.substr(4) + "\n");
  EXPECT_EQ(update_info(store())["latest"], "1.1.0");
  EXPECT_EQ(server->connections(), 1);
}

TEST_F(UpdateCheckTest, DefaultAddressWhenUnset) {
  ::unsetenv("LUMEWAY_UPDATE_URL");
  // Only the address is looked up here, so the default one is not contacted. Unset and empty
  // differ: unset gives the default, empty stays empty.
  EXPECT_EQ(store().update_url(), "https://download.lumeway.app/latest.json");
  ::setenv("LUMEWAY_UPDATE_URL", "", 1);
  EXPECT_EQ(store().update_url(), "");
}

TEST_F(UpdateCheckTest, SilentServerIsAFailedReadWithinTheTimeOut) {
  LocalHttpServer server([](const SeenRequest&) {
    CannedAnswer answer;
    answer.action = CannedAnswer::Action::stall;
    return answer;
  });
  // Calls the fetch directly, with no stored state involved; the small limit keeps the wait on a
  // stalled server short.
  EXPECT_EQ(fetch_latest_version(server.url(), 0.5), std::nullopt);
}

}  // namespace
}  // namespace lumeway
