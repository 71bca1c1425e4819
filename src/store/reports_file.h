// "reports.jsonl": kept compatibility events, one JSON text per line, the
// newest last, every line ended by "\n".
//
// Use:
//  1. Open a ReportsFile: it holds the process-wide reports lock (and an
//     flock on the file against other host processes) for its lifetime.
//  2. read() the text, work out the new text with the pure functions below,
//     replace() it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/file_io.h"
#include "util/json.h"

namespace lumeway {

inline constexpr const char* REPORTS_FILE_NAME = "reports.jsonl";
inline constexpr std::size_t MAX_KEPT_REPORTS = 200;

// The file's text with `line` appended as its last line, keeping only the
// newest `max_lines` lines in all; every line ends with "\n".
std::string append_report_line(std::string_view file_text, std::string_view line,
                               std::size_t max_lines = MAX_KEPT_REPORTS);

// The events of a file's text: each line that is not blank, parsed as JSON.
// nullopt when any such line is not valid JSON.
std::optional<std::vector<Json>> parse_report_lines(std::string_view file_text);

class ReportsFile {
 public:
  enum class Open {
    create,   // a missing file is created (to keep an event)
    existing  // a missing file is a failure (nothing to upload)
  };

  // Takes the reports lock, then opens and flocks the file. Throws
  // std::system_error (the lock is released again) when it cannot be opened.
  ReportsFile(const std::filesystem::path& file, Open how);
  ReportsFile(const ReportsFile&) = delete;
  ReportsFile& operator=(const ReportsFile&) = delete;

  // The whole text. Throws std::system_error.
  std::string read();
  // Makes `text` the whole content, in place (the flock stays on the same
  // file). Throws std::system_error.
  void replace(std::string_view text);

 private:
  std::unique_lock<std::mutex> guard_;
  UniqueFd fd_;
  std::optional<FlockGuard> flock_;
};

// The file in the current data folder.
std::filesystem::path reports_file_path();

}  // namespace lumeway
