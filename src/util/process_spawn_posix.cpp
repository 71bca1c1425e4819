#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "net/posix_descriptor.h"
#include "net/unique_fd.h"
#include "util/process_spawn.h"

#ifdef __APPLE__
#include <libproc.h>
#include <mach-o/dyld.h>
#endif

namespace lumeway {
namespace {

// Closes every descriptor from `first` on; async-signal-safe.
void close_from(int first) noexcept {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
#endif
  long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > 65536) limit = 65536;
  for (int fd = first; fd < limit; ++fd) ::close(fd);
}

// In the intermediate child: only async-signal-safe calls until exec.
[[noreturn]] void run_child(const char* program, char* const argv[], int report_fd) noexcept {
  ::setsid();
  // Holds no folder of its starter's (one that could not be unmounted or
  // removed while it runs); `program` is an absolute path.
  (void)!::chdir("/");
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) {
    int err = errno;
    (void)!::write(report_fd, &err, sizeof err);
    ::_exit(127);
  }
  // The report pipe goes to 3, so that everything above it can be closed.
  if (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0 ||
      (report_fd != 3 && ::dup2(report_fd, 3) < 0)) {
    int err = errno;
    (void)!::write(report_fd, &err, sizeof err);
    ::_exit(127);
  }
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  close_from(4);
  pid_t grandchild = ::fork();
  if (grandchild < 0) {
    int err = errno;
    (void)!::write(3, &err, sizeof err);
    ::_exit(127);
  }
  if (grandchild == 0) {
    ::execv(program, argv);
    int err = errno;
    (void)!::write(3, &err, sizeof err);
    ::_exit(127);
  }
  ::_exit(0);  // the grandchild is adopted by init (or a subreaper)
}

}  // namespace

long current_process_id() noexcept { return static_cast<long>(::getpid()); }

void kill_process(long pid) noexcept {
  if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

#ifdef __APPLE__
bool is_own_helper_process(long pid, const std::string& program, const std::string& /*arg*/) {
  if (pid <= 1) return false;
  proc_bsdinfo info{};
  int n = ::proc_pidinfo(static_cast<pid_t>(pid), PROC_PIDTBSDINFO, 0, &info, sizeof info);
  if (n != static_cast<int>(sizeof info) || info.pbi_uid != ::geteuid()) return false;
  char path[PROC_PIDPATHINFO_MAXSIZE];
  if (::proc_pidpath(static_cast<pid_t>(pid), path, sizeof path) <= 0) return false;
  return program == path;
}
#else
bool is_own_helper_process(long pid, const std::string& program, const std::string& arg) {
  if (pid <= 1 || program.empty()) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  char exe[PATH_MAX];
  ssize_t n = ::readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
  std::error_code ec;
  std::filesystem::path wanted = std::filesystem::weakly_canonical(program, ec);
  if (ec || n <= 0 || std::string_view(exe, static_cast<std::size_t>(n)) != wanted.native()) {
    return false;
  }
  // argv as NUL-ended texts: the program, then `arg` alone.
  UniqueFd fd(::open((proc + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char cmdline[PATH_MAX + 256];
  ssize_t got = ::read(fd.get(), cmdline, sizeof cmdline);
  if (got <= 0) return false;
  std::string_view args(cmdline, static_cast<std::size_t>(got));
  std::size_t first_end = args.find('\0');
  if (first_end == std::string_view::npos) return false;
  return args.substr(first_end + 1) == arg + std::string(1, '\0');
}
#endif

std::string current_executable() {
#ifdef __APPLE__
  char buf[PATH_MAX];
  std::uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) != 0) return {};
  return buf;
#else
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
#endif
}

void spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  // Everything the children need is made before the fork: after it, in a
  // process with threads, only async-signal-safe calls are allowed.
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int report[2];
  if (open_pipe(report) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw std::system_error(err, std::generic_category(), "fork");
  }
  if (child == 0) {
    ::close(report[0]);
    run_child(program.c_str(), argv.data(), report[1]);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes unread when exec succeeds; an errno comes back otherwise.
  int err = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof err) && err != 0) {
    throw std::system_error(err, std::generic_category(), "cannot start " + program);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::system_error(ECHILD, std::generic_category(), "cannot start " + program);
  }
}

}  // namespace lumeway
