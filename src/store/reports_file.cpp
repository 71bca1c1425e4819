#include "store/reports_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "store/data_dir.h"

namespace lumeway {
namespace {

// Serialises every read-change-write of the file within this process.
std::mutex _reports_lock;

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
  std::size_t keep = max_lines > 0 ? max_lines - 1 : 0;
  std::size_t first = lines.size() > keep ? lines.size() - keep : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    out += lines[i];
    out += '\n';
  }
  out += line;
  out += '\n';
  return out;
}

std::optional<std::vector<Json>> parse_report_lines(std::string_view file_text) {
  std::vector<Json> events;
  for (std::string_view line : split_lines(file_text)) {
    if (is_blank(line)) continue;
    Json event = parse_json_or_discarded(line);
    if (event.is_discarded()) return std::nullopt;
    events.push_back(std::move(event));
  }
  return events;
}

std::filesystem::path reports_file_path() { return _data_dir() / REPORTS_FILE_NAME; }

ReportsFile::ReportsFile(const std::filesystem::path& file, Open how) : guard_(_reports_lock) {
  int flags = O_RDWR | O_CLOEXEC | (how == Open::create ? O_CREAT : 0);
  fd_ = UniqueFd(::open(file.c_str(), flags, 0666));
  if (!fd_) {
    throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
  }
  flock_.emplace(fd_.get());
}

std::string ReportsFile::read() { return read_whole_fd(fd_.get()); }

void ReportsFile::replace(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n =
        ::pwrite(fd_.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot write the reports");
    }
    done += static_cast<std::size_t>(n);
  }
  // Cut only after the new text is in place, so the file is never left empty
  // by a failure half-way.
  if (::ftruncate(fd_.get(), static_cast<off_t>(text.size())) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot write the reports");
  }
}

}  // namespace lumeway
