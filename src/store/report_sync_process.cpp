/*
 * Decides whether a detached upload process is worth starting and, inside that process, performs
 * one upload run under a file lock. Both sides meet in the store's folder through the reports,
 * stamp and lock files. The starter's checks are only a cheap filter: the run tests stamp and
 * consent again once it holds the lock, because either may have changed in between.
 */
#include "store/report_sync_process.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "net/local_channel.h"
#include "store/report_upload.h"
#include "store/reports_file.h"
#include "store/state.h"
#include "util/data_dir.h"
#include "util/file_io.h"
#include "util/process_spawn.h"

namespace lumeway {
namespace {

namespace fs = std::filesystem;

constexpr auto LOCK_POLL = std::chrono::milliseconds(50);

}  // namespace

bool reports_pending(const fs::path& dir) {
  // The error-code overload makes a missing or unreadable file count as nothing pending instead of
  // throwing.
  std::error_code ec;
  std::uintmax_t size = fs::file_size(dir / REPORTS_FILE_NAME, ec);
  return !ec && size > 0;
}

bool synced_recently(const fs::path& dir, double interval) {
  std::error_code ec;
  auto stamp = fs::last_write_time(dir / SYNC_STAMP_NAME, ec);
  if (ec) return false;
  // With an interval of 60, a stamp 59 seconds old gives true and one exactly 60 seconds old gives
  // false. A negative age gives false, so a clock set back cannot hold up syncs.
  auto age = fs::file_time_type::clock::now() - stamp;
  return age >= fs::file_time_type::duration::zero() &&
         age < std::chrono::duration_cast<fs::file_time_type::duration>(
                   std::chrono::duration<double>(interval));
}

void start_pending_report_sync(Store& store, const std::string& program, double interval) noexcept {
  try {
    fs::path dir = store.folder();
    // The file checks come first because get_state takes locks and may create the state file.
    if (!reports_pending(dir) || synced_recently(dir, interval)) return;
    // Without a yes nothing would be sent: no run is started for it.
    if (get_state(store)["consent"].value("reports", Json()) != Json(true)) return;
    if (program.empty()) return;
    spawn_detached(program, {REPORT_SYNC_ARG});
  } catch (const std::exception& e) {
    log("cannot start the report sync:", e);
  }
}

void start_report_sync_soon(const std::string& program) noexcept {
  if (program.empty()) return;  // the next host to start finds the reports
  try {
    spawn_detached(program, {REPORT_SYNC_ARG});
  } catch (const std::exception& e) {
    log("cannot start the report sync:", e);
  }
}

int run_report_sync_process(Store& store, const ReportSyncTimes& times) {
  fs::path dir;
  UniqueFd lock;
  try {
    dir = store.folder();
    auto give_up = std::chrono::steady_clock::now() + times.lock_wait;
    // The lock is tried before the clock is read, so even a zero lock_wait gets one attempt.
    while (!(lock = try_lock_exclusive(dir / SYNC_LOCK_NAME)) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(LOCK_POLL);
    }
  } catch (const std::exception& e) {
    log("report sync failed:", e);
    return 1;
  }
  if (!lock || synced_recently(dir, times.interval)) return 0;
  // Without consent nothing is sent, and the minute stays free for the run
  // that follows the user's yes.
  if (get_state(store)["consent"].value("reports", Json()) != Json(true)) return 0;
  try {
    // Stamped before the upload, so a failed upload also waits out the interval. If stamping
    // fails, the run still goes on.
    touch_file(dir / SYNC_STAMP_NAME);  // renews its time
  } catch (const std::system_error&) {
  }
  run_report_sync(store);
  return 0;
}

}  // namespace lumeway
