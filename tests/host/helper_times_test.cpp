/*
 * Checks how a text of comma-separated key=number settings turns into a HelperTimes. Each result
 * is flattened into one comparable struct, and the expected value is the defaults with only the
 * named fields changed, so a setting that leaks into another field fails too. Entries that can't
 * be used must leave the defaults alone and add to the list of ignored notes.
 */
#include "host/helper_times.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace lumeway {
namespace {

// The limits a test may shorten, flat, for comparing.
struct Flat {
  // flat() and the defaults test fill these by position, and all eight are doubles, so a changed
  // order compiles and compares the wrong limits. Change those places and operator<< together.
  double idle, idle_check, thread_idle, stall, connection_idle, head, upstream, sync;
  // Held in milliseconds, though the setting is written in seconds: sync_lock=0.5 gives 500.
  long long sync_lock_ms;
  bool operator==(const Flat&) const = default;
};

Flat flat(const HelperTimes& t) {
  return {t.proxy.idle_exit,
          t.proxy.idle_check,
          t.proxy.thread_idle,
          t.proxy.timeouts.device_stall,
          t.proxy.timeouts.connection_idle,
          t.proxy.timeouts.request_head,
          t.proxy.timeouts.upstream,
          t.report_sync.interval,
          static_cast<long long>(t.report_sync.lock_wait.count())};
}

// GoogleTest finds this operator by argument lookup and prints named values on a mismatch instead
// of raw bytes.
std::ostream& operator<<(std::ostream& out, const Flat& f) {
  return out << "idle=" << f.idle << " idle_check=" << f.idle_check
             << " thread_idle=" << f.thread_idle << " stall=" << f.stall
             << " connection_idle=" << f.connection_idle << " head=" << f.head
             << " upstream=" << f.upstream << " sync=" << f.sync
             << " sync_lock_ms=" << f.sync_lock_ms;
}

const Flat REAL = flat(HelperTimes{});

TEST(HelperTimes, DefaultsAreTheRealLimits) {
  // The parentheses around Flat{...} keep the macro from splitting its arguments at the commas
  // inside the braces.
  EXPECT_EQ(REAL, (Flat{IDLE_EXIT_SECONDS, IDLE_CHECK_SECONDS, PROXY_THREAD_IDLE_SECONDS,
                        DEVICE_STALL_SECONDS, CONNECTION_IDLE_SECONDS, REQUEST_HEAD_SECONDS,
                        UPSTREAM_TIMEOUT_SECONDS, SYNC_INTERVAL_SECONDS, 20000}));
}

TEST(HelperTimes, ParsesTheTestSetting) {
  struct Case {
    std::string text;
    Flat want;
    // The number of notes, one for each rejected entry: "," holds two empty entries and gives 2,
    // while an empty text gives 0.
    std::size_t ignored;
  };
  // Works on a copy of REAL, so no case sees the changes of another.
  auto with = [](auto change) {
    Flat f = REAL;
    change(f);
    return f;
  };
  const Case cases[] = {
      {"", REAL, 0},
      {"idle=3", with([](Flat& f) { f.idle = 3; }), 0},
      {"idle=3,stall=2,connection_idle=2,upstream=2,sync=1", with([](Flat& f) {
         f.idle = 3, f.stall = 2, f.connection_idle = 2, f.upstream = 2, f.sync = 1;
       }),
       0},
      {"head=1.5,idle_check=0.25,thread_idle=0.5,sync_lock=0.5", with([](Flat& f) {
         f.head = 1.5, f.idle_check = 0.25, f.thread_idle = 0.5, f.sync_lock_ms = 500;
       }),
       0},
      {"idle=3,idle=4", with([](Flat& f) { f.idle = 4; }), 0},  // the later one
      {"idle=86400", with([](Flat& f) { f.idle = 86400; }), 0},
      // Ignored, each with a note; the rest still applies.
      {"nap=3,stall=2", with([](Flat& f) { f.stall = 2; }), 1},
      {"IDLE=3", REAL, 1},
      {" idle=3", REAL, 1},
      {"idle= 3", REAL, 1},
      {"idle=3s", REAL, 1},
      {"idle=", REAL, 1},
      {"idle", REAL, 1},
      {"=3", REAL, 1},
      {"idle=0", REAL, 1},
      {"idle=-1", REAL, 1},
      {"idle=86401", REAL, 1},
      {"idle=1e999", REAL, 1},
      {"idle=nan", REAL, 1},
      {"idle=inf", REAL, 1},
      {"idle=0x10", REAL, 1},
      {"idle=3;stall=2", REAL, 1},
      {"idle=3=4", REAL, 1},
      {"idle=3,,stall=2", with([](Flat& f) { f.idle = 3, f.stall = 2; }), 1},
      {"idle=3,", with([](Flat& f) { f.idle = 3; }), 1},
      {",", REAL, 2},
      {"idle=3," + std::string(600, 'x'), REAL, 1},  // too long: ignored whole
  };
  for (const Case& c : cases) {
    ParsedTestTimes parsed = parse_test_times(c.text);
    EXPECT_EQ(flat(parsed.times), c.want) << c.text;
    EXPECT_EQ(parsed.ignored.size(), c.ignored) << c.text;
  }
}

TEST(HelperTimes, NotesNameWhatWasIgnoredAndQuoteLittle) {
  ParsedTestTimes parsed = parse_test_times("nap=3,idle=soon," + std::string(100, 'k') + "=1");
  ASSERT_EQ(parsed.ignored.size(), 3u);
  EXPECT_NE(parsed.ignored[0].find("unknown key \"nap\""), std::string::npos) << parsed.ignored[0];
  EXPECT_NE(parsed.ignored[1].find("\"soon\""), std::string::npos) << parsed.ignored[1];
  // The key alone has 100 characters, so a note below 100 must have shortened it.
  EXPECT_LT(parsed.ignored[2].size(), 100u) << parsed.ignored[2];
}

}  // namespace
}  // namespace lumeway
