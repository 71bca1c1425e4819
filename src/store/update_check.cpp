/*
 * Tells whether a newer version is published, from the cached answer while that is fresh.
 * update_info() reads the state, fetches once the cached check time has come, stores the outcome
 * and compares it with the running version. Fetched and cached versions both pass through
 * version_tuple(), so a malformed one ends as "no update", not as an error.
 */
#include "store/update_check.h"

#include <cstdlib>
#include <exception>

#include "base/version.h"
#include "net/http_client.h"
#include "store/state.h"
#include "util/ascii.h"
#include "util/url_parts.h"

namespace lumeway {
namespace {

// One to four ASCII digits from text[i]; advances i.
std::optional<int> read_number(std::string_view text, std::size_t& i) {
  std::size_t start = i;
  int value = 0;
  // Takes up to five digits so that a fifth shows the number is too long: "12345" is refused, not
  // read as 1234. The cap also keeps `value` far from overflow.
  while (i < text.size() && i - start < 5 && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    ++i;
  }
  std::size_t digits = i - start;
  if (digits < 1 || digits > 4) return std::nullopt;
  return value;
}

}  // namespace

std::optional<VersionTuple> version_tuple(const Json& text) {
  if (!text.is_string()) return std::nullopt;
  std::string_view s = text.get_ref<const std::string&>();
  VersionTuple parts{};
  std::size_t i = 0;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    auto number = read_number(s, i);
    if (!number) return std::nullopt;
    parts[k] = *number;
  }
  // Nothing may follow the third number: "1.2.3-beta" is refused.
  if (i != s.size()) return std::nullopt;
  return parts;
}

std::optional<std::string> version_from_document(std::string_view body) {
  Json document = parse_json_or_discarded(body.substr(0, MAX_UPDATE_DOCUMENT_BYTES));
  if (!document.is_object()) return std::nullopt;
  auto version = document.find("version");
  if (version == document.end() || !version_tuple(*version)) return std::nullopt;
  return version->get<std::string>();
}

std::optional<std::string> fetch_latest_version(const std::string& url, double timeout) {
  if (!is_web_url(url)) return std::nullopt;
  HttpRequest request;
  request.url = url;
  request.user_agent = UA;
  request.connect_timeout = timeout;
  request.read_timeout = timeout;
  request.total_timeout = timeout;
  request.follow_redirects = true;
  request.http_only = true;
  request.max_body = MAX_UPDATE_DOCUMENT_BYTES;
  try {
    HttpResponse response = http_request(request);
    if (response.status < 200 || response.status > 299) return std::nullopt;
    return version_from_document(response.body);
  } catch (const std::exception&) {
    return std::nullopt;  // any failed read just means "ask again later"
  }
}

Json update_info(Store& store) {
  // APP_VERSION must itself have the N.N.N form, since the result is dereferenced unchecked.
  static const VersionTuple current = *version_tuple(Json(APP_VERSION));
  Json reply = {{"ok", true}, {"current", APP_VERSION}, {"latest", nullptr}, {"available", false}};
  const std::string& url = store.update_url();
  if (url.empty()) return reply;

  Json state = get_state(store);
  Json cache = state.value("update", Json::object());
  // value() throws on anything but an object, so a cache of another kind is treated as empty.
  if (!cache.is_object()) cache = Json::object();
  Json next_check = cache.value("next_check", Json(0));
  double due = next_check.is_number() ? next_check.get<double>() : 0;
  if (static_cast<double>(store.now()) >= due) {
    // The fetch runs between two state calls and takes no state lock itself, so a slow server need
    // not hold up other state work.
    std::optional<std::string> fetched = fetch_latest_version(url);
    Json fresh = Json::object();
    // A failed read keeps the last known version and is due again after 3600 seconds instead of
    // 86400.
    fresh["latest"] = fetched ? Json(*fetched) : cache.value("latest", Json());
    fresh["next_check"] = store.now() + (fetched ? UPDATE_CHECK_INTERVAL : UPDATE_RETRY_INTERVAL);
    // update_state() reads the document again, so other changes saved during the fetch survive;
    // only `update` is overwritten.
    update_state(store, [&](Json& s) { s["update"] = fresh; });
    cache = std::move(fresh);
  }

  Json latest = cache.value("latest", Json());
  auto numbers = version_tuple(latest);
  // Compared number by number, so 1.10.0 is newer than 1.9.9, which a text comparison would deny.
  if (numbers && *numbers > current) {
    reply["latest"] = latest;
    reply["available"] = true;
  }
  return reply;
}

}  // namespace lumeway
