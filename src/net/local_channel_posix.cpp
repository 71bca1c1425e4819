/*
 * Implements the local channel over Unix stream sockets and flock. A server binds and listens with
 * listen_local, takes connections from accept_local and ends with remove_local_file, which
 * compares the device and inode recorded at bind time. Clients come in through connect_local. Both
 * sides then exchange data with read_line and write_all, which wait in poll against one absolute
 * deadline, so a slow peer cannot stretch it by sending in small pieces.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "net/local_channel.h"
#include "net/posix_descriptor.h"

namespace lumeway {
namespace {

// Reads errno when called, so it must directly follow the failed call, with nothing between that
// could change errno.
[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_un address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The terminating zero must fit too: with a sun_path of 108 bytes, the longest path accepted is
  // 107.
  if (text.size() >= sizeof addr.sun_path) {
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "control socket path");
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

UniqueFd new_socket() {
  UniqueFd fd(open_socket(AF_UNIX, SOCK_STREAM, 0, false));
  if (!fd) fail("socket");
  return fd;
}

int remaining_ms(Deadline deadline) {
  // The cast drops fractions, so 0.9 ms left becomes 0. A passed deadline also gives 0, because
  // poll takes a negative timeout as waiting forever.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on `fd` until the deadline; false when it passed.
bool wait_for(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out anew on each turn, so signals do not lengthen the wait. A
    // hang-up or error also counts as ready; the following recv or send reports it.
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) fail("poll");
  }
}

}  // namespace

LocalListener listen_local(const std::filesystem::path& path) {
  sockaddr_un addr = address_of(path);
  UniqueFd fd = new_socket();
  ::unlink(addr.sun_path);
  // The file is made 0600 from the start: nobody else ever sees it open.
  mode_t old_mask = ::umask(0177);
  int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Kept before umask is restored, so that the exception carries bind's error and is thrown with
  // the old mask back in place.
  int err = errno;
  ::umask(old_mask);
  if (rc != 0) throw std::system_error(err, std::generic_category(), "bind control socket");
  ::chmod(addr.sun_path, 0600);
  if (::listen(fd.get(), 16) != 0) fail("listen");
  LocalListener listener{std::move(fd), path};
  struct stat st {};
  // Asks the path, not the descriptor: fstat on a socket describes the socket, not its file.
  if (::lstat(addr.sun_path, &st) == 0) {
    listener.file_device = static_cast<std::uint64_t>(st.st_dev);
    listener.file_inode = static_cast<std::uint64_t>(st.st_ino);
  }
  return listener;
}

void remove_local_file(const LocalListener& listener) noexcept {
  struct stat st {};
  if (::lstat(listener.path.c_str(), &st) != 0) return;
  if (static_cast<std::uint64_t>(st.st_dev) != listener.file_device ||
      static_cast<std::uint64_t>(st.st_ino) != listener.file_inode) {
    return;  // a successor's
  }
  ::unlink(listener.path.c_str());
}

UniqueFd accept_local(LocalListener& listener, std::chrono::milliseconds wait) {
  pollfd p{listener.fd.get(), POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (n < 0 && errno != EINTR) fail("poll");
  // A time-out and an interrupting signal look the same to the caller: an empty descriptor.
  if (n <= 0) return UniqueFd();
  UniqueFd fd(accept_socket(listener.fd.get(), false));
  // A client may give up between poll and accept; that is no failure of the listener.
  if (!fd && errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) fail("accept");
  return fd;
}

UniqueFd connect_local(const std::filesystem::path& path) {
  sockaddr_un addr = address_of(path);
  UniqueFd fd = new_socket();
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) fail("connect control socket");
  // The socket's folder is ours, but a server of another account must never
  // be handed our requests (nor give us an address to pass on).
  if (!peer_is_this_user(fd.get())) {
    throw std::system_error(EACCES, std::generic_category(),
                            "the control socket is served by another user");
  }
  return fd;
}

bool peer_is_this_user(int fd) {
#if defined(SO_PEERCRED)
  ucred cred{};
  socklen_t len = sizeof cred;
  // A peer whose user cannot be read counts as a stranger.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
#else
  uid_t uid;
  gid_t gid;
  if (::getpeereid(fd, &uid, &gid) != 0) return false;
  return uid == ::geteuid();
#endif
}

std::string read_line(int fd, std::size_t max_bytes, Deadline deadline) {
  std::string line;
  char buf[512];
  for (;;) {
    if (!wait_for(fd, POLLIN, deadline)) throw NoAnswerInTime("no answer in time");
    // The descriptor may be blocking, so MSG_DONTWAIT keeps a false wake-up from waiting past the
    // deadline.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      fail("read control socket");
    }
    if (n == 0) throw PeerClosed("closed before a whole line");
    std::string_view got(buf, static_cast<std::size_t>(n));
    std::size_t end = got.find('\n');
    line.append(got.substr(0, end));
    // The newline counts: with max_bytes 5, "abcd\n" passes and "abcde\n" throws.
    if (line.size() + (end == std::string_view::npos ? 0 : 1) > max_bytes) {
      throw std::runtime_error("line too long");
    }
    if (end != std::string_view::npos) return line;
  }
}

void write_all(int fd, std::string_view text, Deadline deadline) {
  while (!text.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) throw std::runtime_error("cannot write in time");
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_DONTWAIT | NO_SIGNAL_FLAG);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      fail("write control socket");
    }
    // send may take only part of the text; the rest goes out on the next turn.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

UniqueFd try_lock_exclusive(const std::filesystem::path& path) {
  // No O_TRUNC: the lock is not held yet, and truncating would erase the holder's id.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) fail("open lock file");
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK || errno == EINTR) return UniqueFd();
    fail("lock");
  }
  return fd;
}

}  // namespace lumeway

namespace lumeway {

void record_lock_owner(int lock_fd) noexcept {
  std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first, since writing "99\n" over "12345\n" would leave "99\n45\n".
  if (::ftruncate(lock_fd, 0) == 0) (void)!::pwrite(lock_fd, pid.data(), pid.size(), 0);
}

}  // namespace lumeway
