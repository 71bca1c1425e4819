// Sends the kept reports to the maker's service (from the sync process,
// report_sync_process.h).
//
// A synchronisation run posts the newest MAX_UPLOADED_REPORTS events of
// "reports.jsonl" (with consent only) and empties the file once the service
// accepts them. It never runs on a request's path and never fails one.
#pragma once

#include <cstddef>
#include <string>

#include "store/store.h"
#include "util/json.h"

namespace lumeway {

inline constexpr double SERVER_TIMEOUT = 8;  // seconds
inline constexpr std::size_t MAX_UPLOADED_REPORTS = 20;
inline constexpr std::size_t MAX_SERVER_ANSWER_BYTES = 64 * 1024;

struct ServerAnswer {
  long status = 0;
  Json body;  // the parsed answer
};

// POSTs `body` as JSON to the store's server address + `path`. A 2xx answer must be JSON
// (else std::runtime_error); any other status comes back with its JSON
// answer, or {"ok": false, "error": "server error"} when it is not JSON. A
// time-out, refused or reset connection or failed look-up throws CodedError
// "cannot reach the Lumeway server" with code "offline".
ServerAnswer server_post(const Store& store, const std::string& path, const Json& body,
                         double timeout = SERVER_TIMEOUT);

// Uploads once for `state` (with consent only); empties the file on a 200
// answer whose `ok` is true. Holds the reports lock from the read to the
// emptying.
void upload_reports(Store& store, const Json& state, double timeout = SERVER_TIMEOUT);

// One synchronisation run on the calling thread: nothing without a service
// address; an unreachable service gives the log line "sync skipped: ...";
// any other failure gives "report sync failed: ...". Never throws.
void run_report_sync(Store& store, double timeout = SERVER_TIMEOUT) noexcept;

}  // namespace lumeway
