// Small file primitives for the store: whole-file reads, an atomic replace
// through a temporary file, and advisory locks that also keep other host
// processes on the same data folder out (one process runs per browser port).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "net/unique_fd.h"

namespace lumeway {

// The whole file, or nullopt when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& file);

// The whole file, or nullopt when there is none; any other failure (no
// permission, an I/O error, out of descriptors) throws std::system_error,
// so that a file that exists is never taken for a missing one.
std::optional<std::string> read_file_if_present(const std::filesystem::path& file);

// Everything from an open descriptor's start; throws std::system_error.
std::string read_whole_fd(int fd);

// Writes `content` to `tmp` (created anew with `mode`, never through a link;
// any earlier file of that name is removed first),
// flushes it to disk and renames it over `target`. On any failure the
// temporary file is removed, `target` is left as it was and
// std::system_error is thrown. A failure to set the mode is ignored.
void replace_file_atomically(const std::filesystem::path& tmp, const std::filesystem::path& target,
                             std::string_view content, unsigned mode);

// Creates `file` (for this user alone) or renews its modification time; a
// link in its place is not followed. Throws std::system_error.
void touch_file(const std::filesystem::path& file);

// Appends `text` to `file` in one write (the file made for this user alone
// when missing, never through a link). A file already above `rotate_above`
// bytes is first renamed to `old_file`, replacing it. Processes that share
// the file take turns under a lock on it, so that two never rotate the same
// file twice and lose the first one's lines. Throws std::system_error.
void append_rotating(const std::filesystem::path& file, const std::filesystem::path& old_file,
                     std::uintmax_t rotate_above, std::string_view text);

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

// A file that processes on one data folder replace whole, each under a lock
// between processes held for the life of this object. POSIX: an flock on the
// file itself, taken again when another process replaced the file while we
// waited. Windows, which refuses to rename over a file open elsewhere (and
// whose locks keep other handles from reading): a lock on the file
// REPLACEABLE_LOCK_SUFFIX beside it, which is never replaced; the file
// itself is open only while read.
inline constexpr const char* REPLACEABLE_LOCK_SUFFIX = ".lock";
class ReplaceableFile {
 public:
  // Waits for the lock. Throws std::system_error (holding nothing) when the
  // file is missing and not `create`, or cannot be opened.
  ReplaceableFile(std::filesystem::path file, bool create, unsigned mode);
  ReplaceableFile(const ReplaceableFile&) = delete;
  ReplaceableFile& operator=(const ReplaceableFile&) = delete;

  // The whole text. Throws std::system_error.
  std::string read();
  // replace_file_atomically() through `tmp`, which only the lock's holder
  // writes.
  void replace(const std::filesystem::path& tmp, std::string_view text);

 private:
  std::filesystem::path file_;
  unsigned mode_;
  UniqueFd fd_;  // the file (POSIX) or its lock file (Windows)
  std::optional<FlockGuard> lock_;
};

}  // namespace lumeway
