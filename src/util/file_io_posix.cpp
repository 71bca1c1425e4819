#include "util/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace lumeway {
namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

void write_all(int fd, std::string_view content, const std::string& what) {
  std::size_t done = 0;
  // write() may take only part of the data: after 4096 of 10000 bytes, `done` is 4096 and the
  // other 5904 are offered next.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, what);
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string read_whole_fd(int fd) {
  // Rewinds first, so the result does not depend on earlier reads of the descriptor.
  if (::lseek(fd, 0, SEEK_SET) < 0) throw_errno(errno, "cannot read the file");
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot read the file");
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  try {
    return read_whole_fd(fd.get());
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::optional<std::string> read_file_if_present(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno(errno, "cannot read " + file.string());
  }
  try {
    return read_whole_fd(fd.get());
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "cannot read " + file.string());
  }
}

void replace_file_atomically(const std::filesystem::path& tmp, const std::filesystem::path& target,
                             std::string_view content, unsigned mode) {
  const std::string what = "cannot write " + tmp.string();
  // Made afresh, never through a link or a file left there: whatever the
  // name held before (a crashed writer's file) is removed first.
  ::unlink(tmp.c_str());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) throw_errno(errno, what);
  try {
    // The umask may have taken bits away; never more than `mode`.
    (void)::fchmod(fd.get(), mode);
    write_all(fd.get(), content, what);
    // On disk before the rename, so a crash never leaves an empty target.
    if (::fsync(fd.get()) != 0) throw_errno(errno, what);
    if (::close(fd.release()) != 0) throw_errno(errno, what);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
      throw_errno(errno, "cannot rename " + tmp.string() + " to " + target.string());
    }
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

void touch_file(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw_errno(errno, "cannot open " + file.string());
  if (::futimens(fd.get(), nullptr) != 0) throw_errno(errno, "cannot touch " + file.string());
}

UniqueFd open_folder_lock(const std::filesystem::path& folder) {
  // Only opens the folder; the lock is taken when the caller makes a FlockGuard from the
  // descriptor.
  return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

FlockGuard::FlockGuard(int fd) noexcept : fd_(fd) {
  if (fd_ < 0) return;
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  locked_ = rc == 0;
}

FlockGuard::~FlockGuard() {
  if (locked_) ::flock(fd_, LOCK_UN);
}

namespace {

// Another process may replace the file while we wait for its lock; we then
// lock again, a bounded number of times.
constexpr int MAX_RELOCKS = 100;

// True when `fd` is the file that `file` names now.
bool still_named(int fd, const std::filesystem::path& file) {
  struct stat open_file {
  }, named{};
  // Device and inode together identify a file. A path that no longer exists also gives false.
  return ::fstat(fd, &open_file) == 0 && ::stat(file.c_str(), &named) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

}  // namespace

void append_rotating(const std::filesystem::path& file, const std::filesystem::path& old_file,
                     std::uintmax_t rotate_above, std::string_view text) {
  const std::string what = "cannot append to " + file.string();
  for (int attempt = 0; attempt <= MAX_RELOCKS; ++attempt) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw_errno(errno, what);
    FlockGuard lock(fd.get());
    // Rotated by another process while we waited: the name holds a new file.
    if (attempt < MAX_RELOCKS && !still_named(fd.get(), file)) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > rotate_above &&
        attempt < MAX_RELOCKS) {
      if (::rename(file.c_str(), old_file.c_str()) != 0) throw_errno(errno, what);
      continue;  // the next round makes the new file
    }
    write_all(fd.get(), text, what);
    return;
  }
}

ReplaceableFile::ReplaceableFile(std::filesystem::path file, bool create, unsigned mode)
    : file_(std::move(file)), mode_(mode) {
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
  for (int attempt = 0;; ++attempt) {
    fd_ = UniqueFd(::open(file_.c_str(), flags, mode_));
    if (!fd_) throw_errno(errno, "cannot open " + file_.string());
    lock_.emplace(fd_.get());
    if (attempt == MAX_RELOCKS || still_named(fd_.get(), file_)) return;
    lock_.reset();
  }
}

std::string ReplaceableFile::read() { return read_whole_fd(fd_.get()); }

void ReplaceableFile::replace(const std::filesystem::path& tmp, std::string_view text) {
  replace_file_atomically(tmp, file_, text, mode_);
}

}  // namespace lumeway
