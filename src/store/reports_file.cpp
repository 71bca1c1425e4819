/*
 * Keeps a bounded list of JSON events as lines of a text file. Pure functions split, extend and
 * parse the text, while ReportsFile holds the locks around one read and the replace that follows
 * it.
 */
#include "store/reports_file.h"

#include <system_error>

namespace lumeway {
namespace {

// Serialises every read-change-write of the file within this process.
std::mutex reports_lock;

// The views point into `text`, which must outlive them. "a\nb\n" gives two lines, with no empty
// one at the end, but an empty line in the middle is kept.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

}  // namespace

std::string append_report_line(std::string_view file_text, std::string_view line,
                               std::size_t max_lines) {
  std::vector<std::string_view> lines = split_lines(file_text);
  // Leaves one place for the new line: with 200 lines and a limit of 200, keep is 199 and first is
  // 1, so the oldest line goes. A limit of 0 still writes the new line.
  std::size_t keep = max_lines > 0 ? max_lines - 1 : 0;
  std::size_t first = lines.size() > keep ? lines.size() - keep : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    out += lines[i];
    // Also ends a last line that lacked its "\n", so the new event starts on its own line.
    out += '\n';
  }
  out += line;
  out += '\n';
  return out;
}

ReportLines parse_report_lines(std::string_view file_text) {
  ReportLines lines;
  for (std::string_view line : split_lines(file_text)) {
    if (is_blank(line)) continue;
    Json event = parse_json_or_discarded(line);
    if (event.is_discarded()) {
      ++lines.dropped;
    } else {
      lines.events.push_back(std::move(event));
    }
  }
  return lines;
}

std::filesystem::path reports_file_path(const Store& store) {
  return store.folder() / REPORTS_FILE_NAME;
}

// Members are initialised in declaration order: the mutex is taken before the file is opened and
// released after it is closed.
ReportsFile::ReportsFile(const std::filesystem::path& file, Open how)
    : guard_(reports_lock),
      tmp_(file.parent_path() / REPORTS_TMP_NAME),
      file_(file, how == Open::create, REPORTS_FILE_MODE) {}

std::string ReportsFile::read() { return file_.read(); }

void ReportsFile::replace(std::string_view text) {
  // The temporary file is written only under the lock, by one writer.
  file_.replace(tmp_, text);
}

void drop_kept_reports(const Store& store) noexcept {
  try {
    ReportsFile file(reports_file_path(store), ReportsFile::Open::existing);
    if (!file.read().empty()) file.replace("");
  } catch (const std::exception&) {
    // Missing already, or out of reach: nothing will be sent from it.
  }
}

}  // namespace lumeway
