// Small file primitives for the store: whole-file reads, an atomic replace
// through a temporary file, and advisory locks that also keep other host
// processes on the same data folder out (one process runs per browser port).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "net/unique_fd.h"

namespace lumeway {

// The whole file, or nullopt when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& file);

// Everything from an open descriptor's start; throws std::system_error.
std::string read_whole_fd(int fd);

// Writes `content` to `tmp` (created with `mode`, replacing any earlier one),
// flushes it to disk and renames it over `target`. On any failure the
// temporary file is removed, `target` is left as it was and
// std::system_error is thrown. A failure to set the mode is ignored.
void replace_file_atomically(const std::filesystem::path& tmp, const std::filesystem::path& target,
                             std::string_view content, unsigned mode);

// Opens `file` for reading (creating it with `mode` when `create` and it is
// missing) such that another process may still rename a new file over it
// while it is open. Throws std::system_error.
UniqueFd open_replaceable_file(const std::filesystem::path& file, bool create, unsigned mode);

// True when the open descriptor `fd` is the file that `file` names now
// (false once another file has been renamed over that name).
bool is_named_file(int fd, const std::filesystem::path& file);

// A descriptor whose FlockGuard locks the folder `folder` against other
// processes: the folder itself, or on Windows, whose folders cannot be
// locked, the file FOLDER_LOCK_NAME in it (created when missing). An empty
// UniqueFd when it cannot be opened.
inline constexpr const char* FOLDER_LOCK_NAME = "folder.lock";
UniqueFd open_folder_lock(const std::filesystem::path& folder);

// Holds an exclusive flock on an open descriptor until destroyed. A
// descriptor that cannot be locked is simply not locked: the in-process
// mutexes still serialise this process's own threads.
class FlockGuard {
 public:
  explicit FlockGuard(int fd) noexcept;
  ~FlockGuard();
  FlockGuard(const FlockGuard&) = delete;
  FlockGuard& operator=(const FlockGuard&) = delete;

 private:
  int fd_;
  bool locked_ = false;
};

}  // namespace lumeway
