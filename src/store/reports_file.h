// "reports.jsonl": kept compatibility events, one JSON text per line, the
// newest last, every line ended by "\n".
//
// Use:
//  1. Open a ReportsFile: it holds the process-wide reports lock (and the
//     file's lock against other host processes, see ReplaceableFile) for
//     its lifetime.
//  2. read() the text, work out the new text with the pure functions below,
//     replace() it, last: the new text goes to a temporary file that is
//     renamed over the old one, so a crash or a full disk never leaves a
//     torn file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "util/file_io.h"
#include "util/json.h"

namespace lumeway {

inline constexpr const char* REPORTS_FILE_NAME = "reports.jsonl";
inline constexpr std::size_t MAX_KEPT_REPORTS = 200;

// The file's text with `line` appended as its last line, keeping only the
// newest `max_lines` lines in all; every line ends with "\n".
std::string append_report_line(std::string_view file_text, std::string_view line,
                               std::size_t max_lines = MAX_KEPT_REPORTS);

inline constexpr const char* REPORTS_TMP_NAME = "reports.tmp";
inline constexpr unsigned REPORTS_FILE_MODE = 0600;

struct ReportLines {
  std::vector<Json> events;  // each line that is not blank, parsed as JSON
  std::size_t dropped = 0;   // lines that are not JSON (torn by a crash, say)
};

ReportLines parse_report_lines(std::string_view file_text);

class ReportsFile {
 public:
  enum class Open {
    create,   // a missing file is created (to keep an event)
    existing  // a missing file is a failure (nothing to upload)
  };

  // Takes the reports lock, then opens and locks the file. Throws
  // std::system_error (the lock is released again) when it cannot be opened.
  ReportsFile(const std::filesystem::path& file, Open how);
  ReportsFile(const ReportsFile&) = delete;
  ReportsFile& operator=(const ReportsFile&) = delete;

  // The whole text. Throws std::system_error.
  std::string read();
  // Makes `text` the whole content by an atomic replace; the old file is
  // left as it was on failure. Ends the use of this object but for its
  // destruction. Throws std::system_error.
  void replace(std::string_view text);

 private:
  std::unique_lock<std::mutex> guard_;
  std::filesystem::path tmp_;
  ReplaceableFile file_;
};

// The file in the store's data folder.
std::filesystem::path reports_file_path(const Store& store);

// Empties the file when it exists and holds anything: the user said no, and
// the events waiting in it go. Failures are ignored (nothing is sent
// without consent anyway).
void drop_kept_reports(const Store& store) noexcept;

}  // namespace lumeway
