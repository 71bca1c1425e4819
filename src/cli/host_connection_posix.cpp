/*
 * Runs the host as a child process on POSIX systems, with two pipes as its standard input and
 * output. The constructor forks and learns through a third pipe whether exec worked; send writes a
 * frame, and wait_reply alternates between looking in the buffer and polling for more bytes.
 * Closing the pipes tells the host to end, after which close reaps it or leaves it running. The
 * exited flag records that the child needs no further waitpid.
 */
#include "cli/host_connection.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/channel_frame.h"
#include "cli/frame_reader.h"
#include "net/posix_descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace lumeway::client {

struct HostConnection::Process {
  int pid = -1;
  int in_fd = -1;   // the host's standard input
  int out_fd = -1;  // the host's standard output
  bool exited = false;
  int exit_status = 0;
};

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Replies that are not ours before ours; a host sends one per request.
constexpr auto WAIT_TICK = std::chrono::milliseconds(200);

constexpr const char* HOST_NAME = "lumeway-host";

// On Linux and macOS the system is asked first, as argv0 may be a bare name found through PATH. If
// that fails, argv0 is resolved against the working directory.
fs::path own_path(const std::string& argv0) {
  std::error_code ec;
#if defined(__linux__)
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return self;
#elif defined(__APPLE__)
  std::uint32_t size = 0;
  // The first call only fills in the size needed; the second writes the path.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) == 0) {
    return fs::weakly_canonical(fs::path(buf.c_str()), ec);
  }
#endif
  return fs::absolute(argv0, ec);
}

}  // namespace

std::string default_host_binary(const std::string& argv0) {
  return (own_path(argv0).parent_path() / HOST_NAME).string();
}

namespace {

// Owns both ends until they are closed or released, so a throw in the HostConnection constructor
// leaks neither. A released end is the new holder's to close.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (open_pipe(fds) != 0) throw HostError(std::string("pipe: ") + std::strerror(errno));
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  int release_read() { return std::exchange(read, -1); }
  int release_write() { return std::exchange(write, -1); }
};

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void exec_child(const char* binary, const char* origin, const char* dir, int in,
                             int out, int err, int report_fd) {
  // A negative `err` leaves standard error as inherited, which is how the host's log lines reach
  // ours.
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || (err >= 0 && ::dup2(err, 2) < 0)) {
    int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
  }
  (void)!::chdir(dir);  // as the browser does; not fatal
  char* const argv[] = {const_cast<char*>(binary), const_cast<char*>(origin), nullptr};
  ::execv(binary, argv);
  // execv returns only on failure. The errno goes up the report pipe, so the parent can name the
  // cause instead of seeing a host that ended at once.
  int e = errno;
  (void)!::write(report_fd, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

HostConnection::HostConnection(const std::string& binary, bool show_host_log)
    : process_(std::make_unique<Process>()) {
  // Writing to a host that has gone then fails with EPIPE, which send turns into a HostError.
  std::signal(SIGPIPE, SIG_IGN);
  // The strings are built before the fork because the child must not allocate memory between fork
  // and exec.
  const std::string origin = caller_origin();
  fs::path parent = fs::path(binary).parent_path();
  std::string dir = parent.empty() ? std::string(".") : parent.string();
  Pipe to_host, from_host, exec_report;
  int err_fd = -1;
  if (!show_host_log) err_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    if (err_fd >= 0) ::close(err_fd);
    throw HostError(std::string("cannot start lumeway-host: ") + std::strerror(e));
  }
  if (pid == 0) {
    exec_child(binary.c_str(), origin.c_str(), dir.c_str(), to_host.read, from_host.write, err_fd,
               exec_report.write);
  }
  process_->pid = pid;
  if (err_fd >= 0) ::close(err_fd);
  // The parent must drop the child's ends. While it held a write end itself, reading from that
  // pipe would never reach end of file, and the read of exec_report below would hang.
  to_host.close_read();
  from_host.close_write();
  exec_report.close_write();
  int exec_errno = 0;
  ssize_t n;
  // Zero bytes mean that exec succeeded and closed the write end, so this pipe has to be
  // close-on-exec. Any bytes are the child's errno.
  do {
    n = ::read(exec_report.read, &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    // The child is reaped here because the destructor does not run for an object whose constructor
    // throws.
    int status;
    ::waitpid(process_->pid, &status, 0);
    process_->exited = true;
    throw HostError(std::string("cannot start lumeway-host: ") + std::strerror(exec_errno));
  }
  process_->in_fd = to_host.release_write();
  process_->out_fd = from_host.release_read();
}

HostConnection::~HostConnection() { close(); }

void HostConnection::send(const Json& request) {
  std::string frame = frame_bytes(to_json_text(request));
  std::size_t done = 0;
  // A pipe may take only part of a large frame, so the loop goes on from the first unwritten byte.
  while (done < frame.size()) {
    ssize_t n = ::write(process_->in_fd, frame.data() + done, frame.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw HostError("lumeway-host does not take requests" + exit_text());
    done += static_cast<std::size_t>(n);
  }
}

std::string HostConnection::wait_reply(const Json& id, std::chrono::milliseconds timeout,
                                       const std::function<void(double)>& on_wait) {
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  int foreign = 0;
  for (;;) {
    // The buffer comes before the clock, so a reply that has already been read is returned even at
    // the deadline.
    if (auto body = take_reply(id, foreign)) return *body;
    auto now = Clock::now();
    if (now >= deadline) {
      throw HostError("no reply from lumeway-host within " +
                      std::to_string(timeout.count() / 1000) + " s");
    }
    if (on_wait) on_wait(std::chrono::duration<double>(now - start).count());
    // Waits one tick or what is left, whichever is shorter. Rounding up keeps a remainder below 1
    // ms from becoming a poll of 0, which would spin.
    auto wait = std::min<Clock::duration>(WAIT_TICK, deadline - now);
    pollfd p{process_->out_fd, POLLIN, 0};
    int r =
        ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (r < 0 && errno != EINTR) throw HostError(std::string("poll: ") + std::strerror(errno));
    if (r <= 0) continue;
    // Read no further than the current frame, so memory stays bounded by it.
    std::size_t want = std::min<std::size_t>(bytes_missing(buffer_), 1 << 16);
    // take_reply found no whole frame, so at least one byte is missing and `want` is never 0. A
    // read of 0 therefore means end of file.
    std::string chunk(want, '\0');
    ssize_t n = ::read(process_->out_fd, chunk.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw HostError("lumeway-host ended without a reply" + exit_text());
    buffer_.append(chunk, 0, static_cast<std::size_t>(n));
  }
}

std::string HostConnection::exit_text() {
  // The host has closed its end; give it a moment to be reaped for its status.
  for (int i = 0; i < 50 && !process_->exited; ++i) {
    int status = 0;
    if (::waitpid(process_->pid, &status, WNOHANG) == process_->pid) {
      process_->exited = true;
      // Follows the shell's convention: exit code 3 stays 3, and death by signal 9 gives 137.
      process_->exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return process_->exited ? " (exit status " + std::to_string(process_->exit_status) + ")" : "";
}

bool HostConnection::close(std::chrono::milliseconds grace) {
  if (process_->in_fd >= 0) ::close(process_->in_fd);
  if (process_->out_fd >= 0) ::close(process_->out_fd);
  // Forgetting the descriptors lets the destructor call close again without closing numbers that
  // may by then belong to something else.
  process_->in_fd = process_->out_fd = -1;
  if (process_->pid < 0 || process_->exited) return true;
  const auto deadline = Clock::now() + grace;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(process_->pid, &status, WNOHANG);
    // An error other than EINTR means there is no such child left to wait for, so it counts as
    // ended.
    if (r == process_->pid || (r < 0 && errno != EINTR)) {
      process_->exited = true;
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace lumeway::client
