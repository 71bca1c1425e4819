// The one logging call: a stamped line to standard error, then appended to
// "lumeway.log" in the folder of the process's LogFile (rotated above
// LOG_ROTATE_BYTES). Never fails its caller.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace lumeway {

inline constexpr std::uintmax_t LOG_ROTATE_BYTES = 200000;
inline constexpr const char* LOG_FILE_NAME = "lumeway.log";
inline constexpr const char* LOG_OLD_FILE_NAME = "lumeway.log.1";

namespace log_detail {

inline std::string part_text(std::string_view s) { return std::string(s); }
inline std::string part_text(const char* s) { return s ? std::string(s) : std::string(); }
inline std::string part_text(const std::string& s) { return s; }
inline std::string part_text(const std::exception& e) { return e.what(); }
template <typename T>
requires std::is_arithmetic_v<T> std::string part_text(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "True" : "False";
  } else {
    return std::to_string(v);
  }
}

// Writes one finished line (without stamp) to stderr and the log file.
void write_line(const std::string& parts) noexcept;

}  // namespace log_detail

// While it lives, log lines are also appended to "lumeway.log" in the folder
// that `folder` gives (asked per line, so that a folder deleted while the
// program runs is made again). One per process, made by its owner in main;
// without one, lines go to standard error only.
class LogFile {
 public:
  explicit LogFile(std::function<std::filesystem::path()> folder);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

 private:
  std::function<std::filesystem::path()> folder_;
  LogFile* previous_;

  friend void log_detail::write_line(const std::string& parts) noexcept;
};

// "%Y-%m-%d %H:%M:%S " for the current local time.
std::string log_stamp();

template <typename... Parts>
void log(const Parts&... parts) noexcept {
  try {
    std::string line;
    [[maybe_unused]] bool first = true;  // unused when there are no parts
    [[maybe_unused]] auto add = [&](const auto& part) {
      if (!first) line += ' ';
      first = false;
      line += log_detail::part_text(part);
    };
    (add(parts), ...);
    log_detail::write_line(line);
  } catch (...) {
  }
}

}  // namespace lumeway
