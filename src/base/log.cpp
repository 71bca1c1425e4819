#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "util/file_io.h"
#include "util/system_info.h"

namespace lumeway {
namespace {

namespace fs = std::filesystem;

// Serialises the file part so two threads never rotate twice and lose a
// line; also guards `current_log_file`.
std::mutex log_file_lock;

// The log's one piece of process-wide state: which LogFile is in force. It
// is installed by the owner in main, not found by the code that logs, which
// is everywhere and cannot be handed a sink through every call.
LogFile* current_log_file = nullptr;

void append_to_file(const std::function<fs::path()>& folder, const std::string& line) {
  fs::path dir = folder();
  // Binary, with the system's own line end: the file is for people to
  // open in the system's editor.
  append_rotating(dir / LOG_FILE_NAME, dir / LOG_OLD_FILE_NAME, LOG_ROTATE_BYTES,
                  line + text_file_line_end());
}

}  // namespace

LogFile::LogFile(std::function<std::filesystem::path()> folder) : folder_(std::move(folder)) {
  std::lock_guard<std::mutex> guard(log_file_lock);
  previous_ = current_log_file;
  current_log_file = this;
}

LogFile::~LogFile() {
  std::lock_guard<std::mutex> guard(log_file_lock);
  current_log_file = previous_;
}

std::string log_stamp() {
  std::tm local = local_time(std::time(nullptr));
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

namespace log_detail {

void write_line(const std::string& parts) noexcept {
  std::string line;
  try {
    line = log_stamp() + parts;
    // Standard error is in text mode where the system has one, which turns
    // this "\n" into the system's line end (a "\r\n" here would become
    // "\r\r\n" on Windows).
    std::string with_end = line + "\n";
    std::fwrite(with_end.data(), 1, with_end.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    return;
  }
  try {
    std::lock_guard<std::mutex> guard(log_file_lock);
    if (current_log_file) append_to_file(current_log_file->folder_, line);
  } catch (...) {
  }
}

}  // namespace log_detail
}  // namespace lumeway
