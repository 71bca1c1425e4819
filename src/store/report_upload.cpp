/*
 * Posts kept events to the server and empties their file once they are accepted. A run ends early
 * without a server address, consent or readable events. Failures travel up as exceptions and leave
 * the file as it was; run_report_sync turns them into log lines, so its caller sees none. The
 * posting function knows nothing of reports: path and body come from its caller.
 */
#include "store/report_upload.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "base/coded_error.h"
#include "base/log.h"
#include "base/version.h"
#include "net/http_client.h"
#include "store/reports_file.h"
#include "store/state.h"

namespace lumeway {
namespace {

bool means_unreachable(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::resolve:
    case HttpError::Kind::connect:
    case HttpError::Kind::timeout:
    case HttpError::Kind::protocol:  // reset or closed without an answer
      return true;
    default:
      return false;
  }
}

bool consent_given(const Json& state) {
  auto consent = state.find("consent");
  // is_object must come before value, which throws on other types. Only the boolean true counts,
  // not a text "true".
  return consent != state.end() && consent->is_object() &&
         consent->value("reports", Json()) == Json(true);
}

}  // namespace

ServerAnswer server_post(const Store& store, const std::string& path, const Json& body,
                         double timeout) {
  HttpRequest request;
  request.method = "POST";
  request.url = store.server_url() + path;
  request.body = to_json_text(body);
  request.headers = {"Content-Type: application/json"};
  request.user_agent = UA;
  request.connect_timeout = timeout;
  request.read_timeout = timeout;
  // The total has the same limit as the two phases, so a timeout of 8 bounds the whole exchange to
  // 8 seconds, not 16.
  request.total_timeout = timeout;
  request.http_only = true;
  request.max_body = MAX_SERVER_ANSWER_BYTES;
  HttpResponse response;
  try {
    response = http_request(request);
  } catch (const HttpError& e) {
    // Other kinds are rethrown unchanged, so that a sync run logs them as failures and not as
    // being offline.
    if (means_unreachable(e.kind()))
      throw CodedError("cannot reach the Lumeway server", ErrorCode::offline);
    throw;
  }
  ServerAnswer answer;
  answer.status = response.status;
  if (response.status >= 200 && response.status <= 299) {
    answer.body = parse_json_or_discarded(response.body);
    if (answer.body.is_discarded()) {
      throw std::runtime_error("the Lumeway server answered " + std::to_string(response.status) +
                               " with a body that is not JSON");
    }
  } else {
    answer.body = parse_json_or_discarded(response.body);
    if (answer.body.is_discarded()) answer.body = Json{{"ok", false}, {"error", "server error"}};
  }
  return answer;
}

void upload_reports(Store& store, const Json& state, double timeout) {
  if (!consent_given(state)) return;
  // Held until the file is emptied, so an event kept meanwhile waits for us
  // instead of being emptied away unsent.
  std::optional<ReportsFile> file;
  std::string text;
  try {
    // Opened inside the try, the file is kept alive past it by the optional.
    file.emplace(reports_file_path(store), ReportsFile::Open::existing);
    text = file->read();
  } catch (const std::system_error&) {
    return;  // nothing readable to send
  }
  ReportLines lines = parse_report_lines(text);
  // A line torn by a crash must not hold back the events around it.
  if (lines.dropped > 0) log("report lines dropped, not JSON:", lines.dropped);
  std::vector<Json>& events = lines.events;
  if (events.empty()) return;

  // With 50 events waiting, `first` is 30 and events 30 to 49 are sent. The older 30 stay unsent
  // and go too when the file is emptied.
  std::size_t first =
      events.size() > MAX_UPLOADED_REPORTS ? events.size() - MAX_UPLOADED_REPORTS : 0;
  Json batch = Json::array();
  for (std::size_t i = first; i < events.size(); ++i) batch.push_back(std::move(events[i]));
  Json body = Json::object();
  body["install_id"] = state.value("install_id", Json());
  body["events"] = std::move(batch);

  ServerAnswer answer = server_post(store, "/v1/reports", body, timeout);
  // Anything short of a 200 with `ok` true, such as a 202, keeps the file for a later run.
  if (answer.status == 200 && answer.body.is_object() &&
      answer.body.value("ok", Json()) == Json(true)) {
    file->replace("");
  }
}

void run_report_sync(Store& store, double timeout) noexcept {
  try {
    if (store.server_url().empty()) return;
    upload_reports(store, get_state(store), timeout);
  } catch (const CodedError& e) {
    log("sync skipped:", e);
  } catch (const std::exception& e) {
    log("report sync failed:", e);
  } catch (...) {
    // An exception leaving this noexcept function would end the process, so other thrown types are
    // caught as well.
    log("report sync failed");
  }
}

}  // namespace lumeway
