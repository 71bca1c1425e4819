// The time limits of the helper processes (the LAN proxy, report uploads),
// built once in main and handed to the code that keeps each.
//
// They are the real values. For tests only, main reads TEST_TIMES_VARIABLE,
// e.g. "idle=3,stall=2": seconds that replace some of them, so that a lab
// test sees the proxy end or give up on a device in seconds rather than
// minutes. Every process of the program (the host and the helpers it
// starts, which inherit the environment) reads it in its own main.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/proxy_process.h"
#include "store/report_sync_process.h"

namespace lumeway {

inline constexpr const char* TEST_TIMES_VARIABLE = "LUMEWAY_TEST_TIMES";
// A longer text is ignored whole.
inline constexpr std::size_t MAX_TEST_TIMES_CHARS = 512;
// A value above this is no test's and is ignored.
inline constexpr double MAX_TEST_TIME_SECONDS = 86400;

struct HelperTimes {
  ProxyProcessTimes proxy;
  ReportSyncTimes report_sync;
};

struct ParsedTestTimes {
  HelperTimes times;
  // One line per part of the text that was ignored, saying why.
  std::vector<std::string> ignored;
};

// Reads "key=seconds,key=seconds,...". Keys (each replaces one limit):
//   idle             the proxy process ends after this long without activity
//   idle_check       how often the proxy process looks at the idle rule
//   thread_idle      a proxy thread without a connection ends after this
//   stall            a device that takes no byte this long loses its transfer
//   connection_idle  a device connection idle between requests is closed
//   head             the rest of a request head must come within this
//   upstream         connecting to an upstream, and each wait for its data
//   sync             report uploads at least this far apart
//   sync_lock        how long an upload run waits for the one before it
// A value is a decimal number of seconds, above 0 and at most
// MAX_TEST_TIME_SECONDS. An unknown key, a bad value or an empty item is
// ignored (and named in `ignored`); the other items apply. A later item
// replaces an earlier one of the same key. Never throws.
ParsedTestTimes parse_test_times(std::string_view text);

}  // namespace lumeway
