/*
 * Stores the user's answer about reports and turns play attempts into JSON events with scrubbed
 * error text. record_event builds the event, logs it whatever the consent, and appends it to the
 * reports file only when the state holds a literal true. A refusal also empties that file.
 */
#include "store/reports.h"

#include <re2/re2.h>

#include <cmath>
#include <limits>
#include <system_error>

#include "base/log.h"
#include "base/version.h"
#include "store/reports_file.h"
#include "store/state.h"
#include "util/system_info.h"
#include "util/utf8_text.h"

namespace lumeway {
namespace {

// "https?://" and the longest run of characters that are not blanks (ASCII
// and Unicode white space alike).
const RE2& url_pattern() {
  // RE2's \s leaves out the vertical tab, and \p{Z} leaves out the control characters 1C to 1F and
  // 85, so these are listed by hand. Punctuation touching an address is swallowed with it.
  static const RE2 re(R"(https?://[^\s\v\x1c-\x1f\x{85}\p{Z}]+)");
  return re;
}

// Four groups of one to three digits joined by ".", between word boundaries.
const RE2& ipv4_pattern() {
  static const RE2 re(R"(\b\d{1,3}(?:\.\d{1,3}){3}\b)");
  return re;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // An empty search text would match at the same position forever.
  if (what.empty()) return;
  std::string out;
  std::size_t start = 0;
  // The search resumes behind each match in the old text, so inserted replacements are not scanned
  // again.
  for (std::size_t at; (at = text.find(what, start)) != std::string::npos;
       start = at + what.size()) {
    out.append(text, start, at - start);
    out += with;
  }
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

std::int64_t kbps_of(double bitrate) {
  // Rounds down: 2176900 gives 2176. The bound below stays under 2^63, which keeps the cast
  // defined.
  double kbps = std::floor(bitrate / 1000.0);
  // A nonsensical bitrate (not finite, beyond 64 bits) says nothing.
  if (!std::isfinite(kbps) || std::fabs(kbps) >= 9.0e18) return 0;
  return static_cast<std::int64_t>(kbps);
}

}  // namespace

void set_reports_consent(Store& store, const Json& value) {
  bool reports = json_is_truthy(value);
  update_state(store, [&](Json& state) {
    Json& consent = state["consent"];
    consent["reports"] = reports;
    consent["at"] = store.now();
    consent["policy"] = POLICY_VERSION;
  });
  // Runs after the refusal is saved; in the other order, an event recorded in between would still
  // find the old yes and be kept.
  if (!reports) drop_kept_reports(store);
}

std::string scrub_text(std::string_view text, std::string_view device_name,
                       std::string_view device_host) {
  std::string out(text);
  replace_all(out, device_name, "<device>");
  replace_all(out, device_host, "<device>");
  RE2::GlobalReplace(&out, url_pattern(), "<url>");
  RE2::GlobalReplace(&out, ipv4_pattern(), "<ip>");
  return out;
}

std::string scrub(std::string_view text, const Device& tv) {
  return scrub_text(text, tv.name(), tv.host());
}

Json build_event(const Device& tv, const Rendition& variant, bool ok,
                 const std::optional<std::string>& error, std::int64_t now) {
  Json event = Json::object();
  event["t"] = now;
  event["app"] = APP_VERSION;
  event["os"] = os_word();
  event["ok"] = ok;
  Json device = Json::object();
  device["kind"] = tv.kind_word();
  device["maker"] = tv.manufacturer();
  device["model"] = tv.model_name();
  event["device"] = std::move(device);
  Json video = Json::object();
  video["w"] = variant.w;
  video["h"] = variant.h;
  video["kbps"] = kbps_of(variant.bitrate);
  event["video"] = std::move(video);
  // Scrubbed before it is cut: cutting first could leave half an IPv4 address at the end, which
  // the pattern would miss.
  event["error"] =
      std::string(first_code_points(scrub(error.value_or(""), tv), MAX_EVENT_ERROR_CHARS));
  return event;
}

Json record_event(Store& store, const Device& tv, const Rendition& variant, bool ok,
                  const std::optional<std::string>& error) {
  Json event = build_event(tv, variant, ok, error, store.now());
  std::string line = to_json_text(event);
  log("event", line);
  Json state = get_state(store);
  if (state["consent"].value("reports", Json()) == Json(true)) {
    try {
      // The file object holds its locks from the read to the replace, so no other writer's event
      // is lost in between.
      ReportsFile file(reports_file_path(store), ReportsFile::Open::create);
      file.replace(append_report_line(file.read(), line));
    } catch (const std::system_error&) {
      // Keeping the event is best effort; it has been logged and is returned.
    }
  }
  return event;
}

}  // namespace lumeway
