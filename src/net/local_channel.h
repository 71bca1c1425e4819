// A channel between processes of one user on this machine, and the lock
// that lets one process own it.
//
// POSIX: a Unix stream socket in a folder of the user's (the socket file
// 0600), each accepted peer checked to run as the same user. Windows: a
// named pipe open to this user alone, named after that path, with a file at
// the path while it listens. Every read and write is bounded by a deadline;
// a line is bounded in size.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "net/unique_fd.h"

namespace lumeway {

using Deadline = std::chrono::steady_clock::time_point;

struct LocalListener {
  UniqueFd fd;
  std::filesystem::path path;  // where it listens
  // The file made at `path` (POSIX: its device and inode), so that it is
  // removed only while it is still this listener's.
  std::uint64_t file_device = 0;
  std::uint64_t file_inode = 0;
};

// Replaces whatever is at `path` with a listening socket only this user can
// open. Throws std::system_error. Only the owner of the lock below may call
// it, so that a live listener is never unlinked.
LocalListener listen_local(const std::filesystem::path& path);

// Removes the listener's file at its path, unless another listener has
// replaced it there since (a successor that took over); errors are ignored.
void remove_local_file(const LocalListener& listener) noexcept;

// The next connection, or an empty descriptor when none came within
// `wait`. Throws std::system_error when the listener fails.
UniqueFd accept_local(LocalListener& listener, std::chrono::milliseconds wait);

// Connects to the listener at `path`. Throws std::system_error: ENOENT when
// no socket file is there, ECONNREFUSED when nobody listens on it.
UniqueFd connect_local(const std::filesystem::path& path);

// True when the peer of a connected local socket runs as this user.
bool peer_is_this_user(int fd);

// The peer closed the connection before a whole line came.
class PeerClosed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The deadline passed before a whole line came.
class NoAnswerInTime : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads up to and without the first "\n". Throws PeerClosed when the peer
// closes first, NoAnswerInTime when the deadline passes, std::runtime_error
// when `max_bytes` pass without one.
std::string read_line(int fd, std::size_t max_bytes, Deadline deadline);

// Writes all of `text` before the deadline or throws std::runtime_error.
void write_all(int fd, std::string_view text, Deadline deadline);

// An exclusive lock held for the life of the descriptor (the lock file is
// created 0600). Empty when another process holds it. Throws
// std::system_error when the file cannot be opened.
UniqueFd try_lock_exclusive(const std::filesystem::path& path);

// Replaces the content of a held lock file with this process's id, so that
// others can tell who holds it.
void record_lock_owner(int lock_fd) noexcept;

}  // namespace lumeway
