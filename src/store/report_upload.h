// Sends the kept reports to the maker's service, on a background thread.
#pragma once

namespace lumeway {

// Starts one synchronisation run on its own detached thread.
void start_report_sync();

}  // namespace lumeway
