// Placeholders until the store is built.
#include <stdexcept>

#include "store/diagnostics.h"
#include "store/report_upload.h"
#include "store/reports.h"
#include "store/state.h"
#include "store/update_check.h"

namespace lumeway {

// Fails outright, so a caller cannot mistake the placeholder for an empty document.
Json get_state() { throw std::runtime_error("state is not available yet"); }
// Throws without running the callback.
Json update_state(const std::function<void(Json&)>&) {
  throw std::runtime_error("state is not available yet");
}
void set_reports_consent(const Json&) { throw std::runtime_error("reports are not available yet"); }
// Ignores its arguments and returns an empty object, so the event is dropped without an error.
Json record_event(const Device&, const Variant&, bool, const std::optional<std::string>&) {
  return Json::object();
}
std::string diagnostics_text() { return ""; }
Json update_info() { throw std::runtime_error("update check is not available yet"); }
// Returns at once; no sync is started.
void start_report_sync() {}

}  // namespace lumeway
