// Report uploads outside the browser's connection.
//
// The process the browser starts often lives a few milliseconds (one
// message, one reply), too short for an upload. At start it only looks
// whether events wait (one stat of "reports.jsonl"); when they do and no run
// began in the last SYNC_INTERVAL_SECONDS, it starts this program detached
// with REPORT_SYNC_ARG, which runs one synchronisation and ends. A lock file
// keeps to one run at a time; a stamp file to one run a minute.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "store/store.h"

namespace lumeway {

inline constexpr const char* REPORT_SYNC_ARG = "--report-sync";
inline constexpr const char* SYNC_LOCK_NAME = "sync.lock";
inline constexpr const char* SYNC_STAMP_NAME = "sync.stamp";
inline constexpr double SYNC_INTERVAL_SECONDS = 60;

// True when "reports.jsonl" in `dir` exists and is not empty.
bool reports_pending(const std::filesystem::path& dir);

// True when the stamp in `dir` says a run began less than `interval`
// seconds ago (a stamp from the future counts as old).
bool synced_recently(const std::filesystem::path& dir, double interval = SYNC_INTERVAL_SECONDS);

// At the host's start: starts the sync process when events wait and none
// ran in the last `interval` seconds and the user said yes to reports.
// Starts no thread, reads the state only when events wait; never throws.
void start_pending_report_sync(Store& store, const std::string& program,
                               double interval = SYNC_INTERVAL_SECONDS) noexcept;

// When the user turns reports on: the sync process, so that a one-shot
// connection's exit cannot cut the upload short. Nothing where no helper
// program is set (tests, tools). Never throws.
void start_report_sync_soon(const std::string& program) noexcept;

// How long a run waits for the one before it (which may have found no
// consent yet) before it gives up.
inline constexpr auto SYNC_LOCK_WAIT = std::chrono::seconds(20);

// The sync process's time limits: the real ones unless main was given
// shorter ones for a test.
struct ReportSyncTimes {
  double interval = SYNC_INTERVAL_SECONDS;  // seconds between two runs
  std::chrono::milliseconds lock_wait = SYNC_LOCK_WAIT;
};

// The sync process's entry point: one run under the lock, after the run
// before it, unless one ran in the last interval. Returns the exit status.
int run_report_sync_process(Store& store, const ReportSyncTimes& times = {});

}  // namespace lumeway
