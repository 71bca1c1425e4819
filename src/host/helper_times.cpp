/*
 * Turns the override text into a set of limits that starts from the defaults. The text is split at
 * commas, each key is looked up in a table of setters, and the value is checked before its setter
 * runs. A rejected item therefore leaves its limit as it was and adds one note saying why.
 */
#include "host/helper_times.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <functional>
#include <system_error>
#include <utility>

namespace lumeway {
namespace {

// The longest key or value quoted back in a note.
constexpr std::size_t MAX_QUOTED_CHARS = 40;

// Built by appending: GCC 12 at -O3 warns wrongly (-Wrestrict) on a literal
// added to a temporary string.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  out += text.substr(0, MAX_QUOTED_CHARS);
  if (text.size() > MAX_QUOTED_CHARS) out += "...";
  out += '"';
  return out;
}

// The whole text must be a number: "3s" parses as 3 but stops before the "s", so it is refused.
// NaN passes both range comparisons, so `isfinite` is what rejects it. `seconds` is written only
// on success.
bool parse_value(std::string_view text, double& seconds) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value) || value <= 0 ||
      value > MAX_TEST_TIME_SECONDS) {
    return false;
  }
  seconds = value;
  return true;
}

using Setter = std::function<void(HelperTimes&, double)>;

// The table is static, so the returned pointer stays valid after the call; null means the key is
// unknown.
const Setter* setter_for(std::string_view key) {
  static const std::pair<std::string_view, Setter> SETTERS[] = {
      {"idle", [](HelperTimes& t, double s) { t.proxy.idle_exit = s; }},
      {"idle_check", [](HelperTimes& t, double s) { t.proxy.idle_check = s; }},
      {"thread_idle", [](HelperTimes& t, double s) { t.proxy.thread_idle = s; }},
      {"stall", [](HelperTimes& t, double s) { t.proxy.timeouts.device_stall = s; }},
      {"connection_idle", [](HelperTimes& t, double s) { t.proxy.timeouts.connection_idle = s; }},
      {"head", [](HelperTimes& t, double s) { t.proxy.timeouts.request_head = s; }},
      {"upstream", [](HelperTimes& t, double s) { t.proxy.timeouts.upstream = s; }},
      {"sync", [](HelperTimes& t, double s) { t.report_sync.interval = s; }},
      {"sync_lock",
       [](HelperTimes& t, double s) {
         // Rounded up so that a tiny positive value cannot become zero: 0.0004 s gives 1 ms.
         t.report_sync.lock_wait =
             std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(s));
       }},
  };
  for (const auto& [name, setter] : SETTERS) {
    if (name == key) return &setter;
  }
  return nullptr;
}

}  // namespace

ParsedTestTimes parse_test_times(std::string_view text) {
  ParsedTestTimes parsed;
  if (text.empty()) return parsed;
  if (text.size() > MAX_TEST_TIMES_CHARS) {
    parsed.ignored.push_back("longer than " + std::to_string(MAX_TEST_TIMES_CHARS) +
                             " characters, ignored whole");
    return parsed;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    // For "idle=3,,stall=2" the items are "idle=3", an empty one and "stall=2". A trailing comma
    // also yields a last empty item, which is noted.
    std::string_view item =
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    std::size_t equals = item.find('=');
    std::string_view key = item.substr(0, equals);
    double seconds = 0;
    if (item.empty()) {
      parsed.ignored.push_back("an empty item, ignored");
    } else if (equals == std::string_view::npos) {
      // This test must precede the value's `substr`: with no "=", `equals + 1` would wrap to 0 and
      // the whole item would be read as the value.
      parsed.ignored.push_back(quoted(item) + " has no \"=\", ignored");
    } else if (const Setter* setter = setter_for(key); !setter) {
      parsed.ignored.push_back("unknown key " + quoted(key) + ", ignored");
    } else if (!parse_value(item.substr(equals + 1), seconds)) {
      parsed.ignored.push_back(quoted(key) + ": " + quoted(item.substr(equals + 1)) +
                               " is not a number of seconds in (0, 86400], ignored");
    } else {
      (*setter)(parsed.times, seconds);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parsed;
}

}  // namespace lumeway
