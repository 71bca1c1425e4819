#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <type_traits>

#include "net/win_handle.h"
#include "util/file_io.h"

namespace lumeway {
namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

[[noreturn]] void throw_last_error(const std::string& what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

// The C runtime writes at most INT_MAX bytes a call.
constexpr std::size_t MAX_CHUNK = 1 << 30;

void write_all(int fd, std::string_view content, const std::string& what) {
  std::size_t done = 0;
  while (done < content.size()) {
    std::size_t want = std::min(content.size() - done, MAX_CHUNK);
    int n = ::_write(fd, content.data() + done, static_cast<unsigned>(want));
    if (n < 0) throw_errno(errno, what);
    done += static_cast<std::size_t>(n);
  }
}

HANDLE os_handle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Every handle the store opens shares delete access: a file is replaced by
// renaming another over it, which fails while any open handle of it does
// not share that access.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A C runtime descriptor owning a handle from CreateFileW; -1 with the
// system's error set when it cannot be opened.
int open_shared(const std::filesystem::path& file, DWORD access, DWORD disposition, int crt_flags) {
  UniqueWinHandle h(::CreateFileW(file.c_str(), access, SHARE_ALL, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    (void)h.release();
    return -1;
  }
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), crt_flags);
  if (fd < 0) {
    ::SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return -1;
  }
  (void)h.release();  // the descriptor owns it now
  return fd;
}

}  // namespace

std::string read_whole_fd(int fd) {
  if (::_lseeki64(fd, 0, SEEK_SET) < 0) throw_errno(errno, "cannot read the file");
  std::string text;
  char buf[16384];
  for (;;) {
    int n = ::_read(fd, buf, sizeof buf);
    if (n < 0) throw_errno(errno, "cannot read the file");
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
  UniqueFd fd(open_shared(file, GENERIC_READ, OPEN_EXISTING, _O_RDONLY | _O_BINARY));
  if (!fd) return std::nullopt;
  try {
    return read_whole_fd(fd.get());
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::optional<std::string> read_file_if_present(const std::filesystem::path& file) {
  UniqueFd fd(open_shared(file, GENERIC_READ, OPEN_EXISTING, _O_RDONLY | _O_BINARY));
  if (!fd) {
    DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    throw_last_error("cannot read " + file.string());
  }
  try {
    return read_whole_fd(fd.get());
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "cannot read " + file.string());
  }
}

// `mode` is not used: the file inherits the access rules of its folder (the
// user's own data folder).
void replace_file_atomically(const std::filesystem::path& tmp, const std::filesystem::path& target,
                             std::string_view content, unsigned /*mode*/) {
  const std::string what = "cannot write " + tmp.string();
  // Made afresh: whatever the name held before is removed first.
  ::DeleteFileW(tmp.c_str());
  UniqueFd fd(open_shared(tmp, GENERIC_WRITE, CREATE_NEW, _O_WRONLY | _O_BINARY));
  if (!fd) throw_last_error(what);
  try {
    write_all(fd.get(), content, what);
    // On disk before the rename, so a crash never leaves an empty target.
    if (!::FlushFileBuffers(os_handle(fd.get()))) throw_last_error(what);
    if (::_close(fd.release()) != 0) throw_errno(errno, what);
    if (!::MoveFileExW(tmp.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      throw_last_error("cannot rename " + tmp.string() + " to " + target.string());
    }
  } catch (...) {
    fd.reset();  // a file still open cannot be deleted
    ::DeleteFileW(tmp.c_str());
    throw;
  }
}

void touch_file(const std::filesystem::path& file) {
  // Truncating renews the modification time; the file is a bare stamp.
  UniqueFd fd(open_shared(file, GENERIC_WRITE, CREATE_ALWAYS, _O_WRONLY | _O_BINARY));
  if (!fd) throw_last_error("cannot open " + file.string());
}

// Without a lock between processes here: the log's own lock serialises this
// process's threads, and a double rotation loses at most the older log.
void append_rotating(const std::filesystem::path& file, const std::filesystem::path& old_file,
                     std::uintmax_t rotate_above, std::string_view text) {
  const std::string what = "cannot append to " + file.string();
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  if (!ec && size > rotate_above &&
      !::MoveFileExW(file.c_str(), old_file.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    throw_last_error(what);
  }
  UniqueFd fd(open_shared(file, FILE_APPEND_DATA, OPEN_ALWAYS, _O_WRONLY | _O_APPEND | _O_BINARY));
  if (!fd) throw_last_error(what);
  write_all(fd.get(), text, what);
}

UniqueFd open_folder_lock(const std::filesystem::path& folder) {
  return UniqueFd(open_shared(folder / FOLDER_LOCK_NAME, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS,
                              _O_RDWR | _O_BINARY));
}

// The whole file's range, as flock locks the whole file; LockFileEx waits
// for the lock as flock does. Unlike flock the lock is mandatory: while it is
// held, other handles can neither read nor write the file.
FlockGuard::FlockGuard(int fd) noexcept : fd_(fd) {
  if (fd_ < 0) return;
  HANDLE h = os_handle(fd_);
  if (h == INVALID_HANDLE_VALUE) return;
  OVERLAPPED at{};
  locked_ = ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at) != 0;
}

FlockGuard::~FlockGuard() {
  if (!locked_) return;
  OVERLAPPED at{};
  ::UnlockFileEx(os_handle(fd_), 0, MAXDWORD, MAXDWORD, &at);
}

ReplaceableFile::ReplaceableFile(std::filesystem::path file, bool create, unsigned mode)
    : file_(std::move(file)), mode_(mode) {
  std::filesystem::path lock_file = file_;
  lock_file += REPLACEABLE_LOCK_SUFFIX;
  fd_ = UniqueFd(
      open_shared(lock_file, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, _O_RDWR | _O_BINARY));
  if (!fd_) throw_last_error("cannot open " + lock_file.string());
  lock_.emplace(fd_.get());
  // Only now, under the lock: the file as the last holder left it.
  UniqueFd probe(open_shared(file_, GENERIC_READ, create ? OPEN_ALWAYS : OPEN_EXISTING,
                             _O_RDONLY | _O_BINARY));
  if (!probe) throw_last_error("cannot open " + file_.string());  // the lock goes with us
}

std::string ReplaceableFile::read() {
  UniqueFd fd(open_shared(file_, GENERIC_READ, OPEN_EXISTING, _O_RDONLY | _O_BINARY));
  if (!fd) throw_last_error("cannot open " + file_.string());
  return read_whole_fd(fd.get());
}

void ReplaceableFile::replace(const std::filesystem::path& tmp, std::string_view text) {
  replace_file_atomically(tmp, file_, text, mode_);
}

}  // namespace lumeway
