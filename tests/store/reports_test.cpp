/*
 * Follows a play attempt from build_event, which makes the Json, through record_event, which logs
 * it and keeps it in the reports file if the user agreed, to parse_report_lines, which reads the
 * file back. The consent in the state decides whether that file grows, and a no empties it.
 * Threads and processes share the file, so several tests write at once and then count whole lines.
 * Error texts pass through scrub before they are cut to length.
 */
#include "store/reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/log.h"
#include "base/version.h"
#include "store/reports_file.h"
#include "store/state.h"
#include "store_fixture.h"

namespace lumeway {
namespace {

using store_test::FileSizeLimit;
using store_test::PlainDevice;
using store_test::read_text;
using store_test::write_text;
using ::testing::HasSubstr;

// Name and host are both set because scrubbing replaces either one with "<device>". The expected
// error texts below depend on these exact values.
DeviceInfo living_room() {
  DeviceInfo info;
  info.location = "http://192.168.1.50:1400/desc.xml";
  info.name = "Living Room TV";
  info.host = "192.168.1.50";
  info.manufacturer = "Samsung";
  info.model_name = "UE55";
  return info;
}

// Several tests put a running number in w, so that an event read back from the file can be
// recognised.
Rendition variant(double bitrate, long long w = 1280, long long h = 720) {
  return Rendition{"https://video.example/v.mp4", bitrate, w, h};
}

// A final line end adds no empty line: "a\nb" and "a\nb\n" both give two lines. Blank lines in
// between are kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class ReportsTest : public store_test::StoreTest {
 protected:
  PlainDevice tv{living_room()};
};

TEST_F(ReportsTest, ConsentIsTheTruthOfTheValue) {
  struct Case {
    const char* value;
    bool stored;
  };
  // Only false, null, zero and empty texts, lists or objects count as no. The text "no" is not
  // empty, so it counts as yes, and so does a list that holds just a 0.
  const Case cases[] = {{"true", true},       {"1", true},    {"\"no\"", true}, {"[0]", true},
                        {"{\"a\": 0}", true}, {"0.5", true},  {"false", false}, {"null", false},
                        {"0", false},         {"0.0", false}, {"\"\"", false},  {"[]", false},
                        {"{}", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Taken before the call, so the stored time can be compared without knowing the exact second.
    std::int64_t before = now_seconds();
    set_reports_consent(store(), parse_json(c.value));
    Json consent = get_state(store())["consent"];
    EXPECT_EQ(consent["reports"], Json(c.stored));
    EXPECT_GE(consent["at"].get<std::int64_t>(), before);
    EXPECT_EQ(consent["policy"], "1");
  }
}

TEST_F(ReportsTest, EventHasItsMembersInOrderAndIsLoggedWithoutConsent) {
  // The first pass leaves the choice unmade, the second stores a no. In both, record_event still
  // returns and logs the full event but creates no reports file.
  for (const char* consent : {"null", "false"}) {
    SCOPED_TRACE(consent);
    if (std::string(consent) == "false") set_reports_consent(store(), Json(false));
    Json event = record_event(store(), tv, variant(2176543.9), false, std::string("boom"));
    // The order is compared too, since it is the order in which the members appear in the written
    // line.
    std::vector<std::string> keys;
    for (const auto& [key, value] : event.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"t", "app", "os", "ok", "device", "video", "error"}));
    EXPECT_EQ(event["app"], APP_VERSION);
    EXPECT_EQ(event["os"], "linux");
    EXPECT_EQ(event["ok"], false);
    EXPECT_EQ(to_json_text(event["device"]),
              R"({"kind": "dlna", "maker": "Samsung", "model": "UE55"})");
    EXPECT_EQ(to_json_text(event["video"]), R"({"w": 1280, "h": 720, "kbps": 2176})");
    EXPECT_EQ(event["error"], "boom");
    EXPECT_THAT(read_text(file(LOG_FILE_NAME)), HasSubstr(" event " + to_json_text(event)));
    EXPECT_FALSE(std::filesystem::exists(file(REPORTS_FILE_NAME)));
  }
}

// An attempt without consent leaves the file alone; the user's no drops the
// events waiting in it, and a yes keeps them again.
TEST_F(ReportsTest, AnsweringNoDropsTheWaitingEvents) {
  // Not valid JSON on purpose: the file must come through byte for byte, which a parse and rewrite
  // would not give.
  write_text(file(REPORTS_FILE_NAME), "old line\n");
  record_event(store(), tv, variant(1000), true);
  EXPECT_EQ(read_text(file(REPORTS_FILE_NAME)), "old line\n") << "not yet chosen";
  set_reports_consent(store(), Json(false));
  EXPECT_EQ(read_text(file(REPORTS_FILE_NAME)), "");
  record_event(store(), tv, variant(1000), true);
  EXPECT_EQ(read_text(file(REPORTS_FILE_NAME)), "");
  set_reports_consent(store(), Json(true));
  Json event = record_event(store(), tv, variant(1000), true);
  // Only the new event is there; those recorded before the yes are not brought back.
  EXPECT_EQ(read_text(file(REPORTS_FILE_NAME)), to_json_text(event) + "\n");
}

TEST_F(ReportsTest, KbpsIsRoundedDown) {
  // Bits per second divided by 1000, with the fraction dropped: 1999.9 gives 1. NaN has its own
  // case because converting it to an integer is undefined in C++; it must come out as 0.
  const std::pair<double, long long> cases[] = {{0, 0},      {999, 0},      {1000, 1},
                                                {1999.9, 1}, {832000, 832}, {std::nan(""), 0}};
  for (const auto& [bitrate, kbps] : cases) {
    SCOPED_TRACE(bitrate);
    EXPECT_EQ(build_event(tv, variant(bitrate), true, std::nullopt, 5)["video"]["kbps"], kbps);
  }
}

TEST_F(ReportsTest, CastKindAndMissingTexts) {
  DeviceInfo info;
  info.name = "Kitchen";
  info.host = "10.0.0.7";
  PlainDevice cast(info, DeviceKind::cast);
  // Maker, model and error stay in the event as empty texts instead of being left out. The time is
  // passed in, so the result does not depend on the clock.
  Json event = build_event(cast, variant(0, 0, 0), true, std::nullopt, 7);
  EXPECT_EQ(event["t"], 7);
  EXPECT_EQ(to_json_text(event["device"]), R"({"kind": "cast", "maker": "", "model": ""})");
  EXPECT_EQ(event["error"], "");
}

TEST_F(ReportsTest, WithConsentTheNewest200AreKept) {
  set_reports_consent(store(), Json(true));
  // w numbers the events 0 to 249. With 200 kept, the first 50 are gone and line k holds w = k +
  // 50, which shows both which events stay and their order.
  for (int i = 0; i < 250; ++i) record_event(store(), tv, variant(1000, i, 720), true);
  std::string text = read_text(file(REPORTS_FILE_NAME));
  ASSERT_TRUE(text.ends_with("\n"));
  std::vector<std::string> lines = lines_of(text);
  ASSERT_EQ(lines.size(), 200u);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    EXPECT_EQ(parse_json(lines[k])["video"]["w"], static_cast<int>(k) + 50);
  }
}

TEST_F(ReportsTest, ConcurrentEventsAreAllKeptWhole) {
  set_reports_consent(store(), Json(true));
  // 4 times 25 is 100 events, below the limit of 200, so a missing one was lost in a race and not
  // trimmed away. The same holds for the 120 events of the process test below.
  constexpr int THREADS = 4, EACH = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) record_event(store(), tv, variant(1000, t * 100 + i), true);
    });
  }
  for (auto& t : threads) t.join();
  ReportLines lines = parse_report_lines(read_text(file(REPORTS_FILE_NAME)));
  // Zero dropped lines means that no two writers mixed their text within a line.
  EXPECT_EQ(lines.dropped, 0u);
  EXPECT_EQ(lines.events.size(), static_cast<std::size_t>(THREADS * EACH));
}

// Host processes of several browser ports keep events at once: each must lock
// the file that the name stands for after the other's replace, or one
// process writes over the other's events.
TEST_F(ReportsTest, EventsOfSeveralProcessesAreAllKept) {
  set_reports_consent(store(), Json(true));
  constexpr int PROCESSES = 3, EACH = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < PROCESSES; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must leave through _exit. Returning from here would run the rest of the tests and
    // the fixture's cleanup a second time, on the folder the parent still uses.
    if (pid == 0) {
      for (int i = 0; i < EACH; ++i) record_event(store(), tv, variant(1000, p * 100 + i), true);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    // Checked for each child, since one that crashed early would otherwise show only as a wrong
    // count at the end.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ReportLines lines = parse_report_lines(read_text(file(REPORTS_FILE_NAME)));
  EXPECT_EQ(lines.dropped, 0u);
  EXPECT_EQ(lines.events.size(), static_cast<std::size_t>(PROCESSES * EACH));
}

// A disk that fills up while the file is rewritten must leave the kept events
// as they were, not a torn file: the new text is written beside it first.
TEST_F(ReportsTest, FullDiskDuringTheRewriteLeavesTheFileWhole) {
  set_reports_consent(store(), Json(true));
  // Fills the file to its limit, so the next event needs a rewrite that drops the oldest line.
  for (std::size_t i = 0; i < MAX_KEPT_REPORTS; ++i) {
    record_event(store(), tv, variant(1000, static_cast<long long>(i), 720), true);
  }
  const std::string before = read_text(file(REPORTS_FILE_NAME));
  {
    // Writes past the file size limit fail with EFBIG, as on a full disk.
    FileSizeLimit limit(before.size() - 1);
    record_event(store(), tv, variant(1000, 999, 720), true);
  }
  EXPECT_TRUE(read_text(file(REPORTS_FILE_NAME)) == before) << "the kept events changed";
  // The half-written copy must be removed when the write fails.
  EXPECT_FALSE(std::filesystem::exists(file(REPORTS_TMP_NAME)));
  record_event(store(), tv, variant(1000, 1000, 720), true);  // and it is usable again
  ReportLines lines = parse_report_lines(read_text(file(REPORTS_FILE_NAME)));
  EXPECT_EQ(lines.dropped, 0u);
  ASSERT_EQ(lines.events.size(), MAX_KEPT_REPORTS);
  EXPECT_EQ(lines.events.back()["video"]["w"], 1000);
}

TEST_F(ReportsTest, ScrubTable) {
  struct Case {
    const char* text;
    const char* scrubbed;
  };
  // An address with a scheme goes whole, up to the next white space, even when it holds the
  // device's host; the bare host becomes "<device>" and other IPs "<ip>". An IP is four groups of
  // up to three digits with no letter or digit touching either end, so "1.2.3" and "1234.1.1.1"
  // stay, while "1.2.3.4.5" loses its first four groups.
  const Case cases[] = {
      {"cannot reach 192.168.1.50 now", "cannot reach <device> now"},
      {"Living Room TV refused", "<device> refused"},
      {"GET http://192.168.1.50:1400/ctl failed", "GET <url> failed"},
      {"fetch https://video.twimg.com/a/b.mp4?tag=12 and 10.0.0.9 failed",
       "fetch <url> and <ip> failed"},
      {"https://x.test/a\thttp://y.test/b", "<url>\t<url>"},
      {"hosts 10.1.2.3,172.16.0.1.", "hosts <ip>,<ip>."},
      {"version 1.2.3 and 1.2.3.4.5", "version 1.2.3 and <ip>.5"},
      {"a1.2.3.4 1.2.3.4b 1.2.3.4", "a1.2.3.4 1.2.3.4b <ip>"},
      {"1234.1.1.1", "1234.1.1.1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scrub(c.text, tv), c.scrubbed);
  }
  // An empty name or host replaces nothing.
  EXPECT_EQ(scrub_text("abc 8.8.8.8", "", ""), "abc <ip>");
}

TEST_F(ReportsTest, ErrorIsCutTo200CharactersAfterScrubbing) {
  std::string long_error = "Living Room TV " + std::string(300, 'x');
  Json event = build_event(tv, variant(0), false, long_error, 1);
  std::string error = event["error"];
  // Shows the order of the steps. Scrubbing first shortens the 14-character name to 8 and leaves
  // 309 characters to cut to 200. Cutting first would end at 194, and could also split a name so
  // that it is no longer recognised.
  EXPECT_EQ(error.size(), 200u);
  EXPECT_TRUE(error.starts_with("<device> xxx"));
  // Characters, not bytes: a two-byte character counts once.
  std::string accents;
  for (int i = 0; i < 250; ++i) accents += "\xc3\xa9";
  // 200 characters of two bytes each.
  EXPECT_EQ(build_event(tv, variant(0), false, accents, 1)["error"].get<std::string>().size(),
            400u);
  EXPECT_EQ(build_event(tv, variant(0), false, "ab", 1)["error"], "ab");
}

TEST(ReportsFileText, AppendKeepsTheNewestLines) {
  EXPECT_EQ(append_report_line("", "a"), "a\n");
  EXPECT_EQ(append_report_line("a\nb\n", "c", 3), "a\nb\nc\n");
  EXPECT_EQ(append_report_line("a\nb\nc\n", "d", 3), "b\nc\nd\n");
  // The unfinished "b" gets its line end before "c" is added, or the two would merge into one
  // line. With a limit of 2, "a" then drops out.
  EXPECT_EQ(append_report_line("a\nb", "c", 2), "b\nc\n");  // no final line end
}

TEST(ReportsFileText, ParseSkipsBlankLinesAndCountsBadOnes) {
  ReportLines lines = parse_report_lines("{\"a\": 1}\n\n  \n[2]\n");
  // A line counts as an event if it parses, even when it is a list and not an object. Blank lines
  // are neither events nor dropped.
  EXPECT_EQ(lines.events.size(), 2u);
  EXPECT_EQ(lines.dropped, 0u);
  // Three bad lines surround a good one: a torn one, plain text, and an unfinished last line with
  // no line end. The good one must survive its neighbours.
  lines = parse_report_lines("{\"t\": 1, \"o\nnot json\n{\"a\": 1}\n{\"b\"");
  ASSERT_EQ(lines.events.size(), 1u);
  EXPECT_EQ(lines.events[0]["a"], 1);
  EXPECT_EQ(lines.dropped, 3u);
  EXPECT_TRUE(parse_report_lines("").events.empty());
}

}  // namespace
}  // namespace lumeway
