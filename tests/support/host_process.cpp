/*
 * Starts a host binary with pipes on its stdin and stdout and a file for its stderr, then
 * exchanges length-prefixed frames with it under time limits. The constructor builds the
 * environment, spawns the process and keeps one end of each pipe. Reads wait with poll against a
 * fixed deadline, so a silent host makes a call fail, not hang. The destructor closes stdin, reaps
 * the process, by force if needed, and waits for others on the same data folder before the folder
 * goes.
 */
#include "support/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace lumeway::test {

std::vector<pid_t> processes_using(const std::string& data_dir) {
  // The closing NUL makes the value match as a whole: "/tmp/a" does not match a process that uses
  // "/tmp/ab".
  const std::string mark = "LUMEWAY_DATA_DIR=" + data_dir + '\0';
  std::vector<pid_t> found;
  std::error_code failed;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", failed)) {
    const std::string name = entry.path().filename().string();
    // Process folders have purely numeric names; the other entries of /proc are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ_file(entry.path() / "environ", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(environ_file)),
                     std::istreambuf_iterator<char>());
    // A NUL is put in front so that the first variable matches too, while a longer name that
    // merely ends in LUMEWAY_DATA_DIR does not. An environ file that cannot be read gives empty
    // text and no match.
    if (('\0' + text).find('\0' + mark) == std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string state((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Searches from the end because the name may itself contain a parenthesis, as in "12 (a) b)
    // S".
    auto close = state.rfind(')');  // "PID (name) STATE ...": a zombie has ended
    if (close != std::string::npos && close + 2 < state.size() && state[close + 2] == 'Z') continue;
    found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

std::string frame(const std::string& body) {
  auto n = static_cast<std::uint32_t>(body.size());
  std::string out(4, '\0');
  std::memcpy(out.data(), &n, 4);
  return out + body;
}

HostProcess::HostProcess(const std::map<std::string, std::string>& env, const std::string& binary) {
  // With the signal ignored, writing to a host that has ended fails with EPIPE, which write_raw
  // turns into an exception.
  std::signal(SIGPIPE, SIG_IGN);
  data_dir_ = (folder_.path() / "data").string();
  std::filesystem::create_directory(data_dir_);
  stderr_path_ = (folder_.path() / "stderr").string();
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  all["LUMEWAY_DATA_DIR"] = data_dir_;
  // Never reach the maker's real hosts from a test.
  all["LUMEWAY_UPDATE_URL"] = "";
  all["LUMEWAY_SERVER"] = "http://127.0.0.1:9";
  // Later entries win: the test's own environment, then the defaults above, then the caller's
  // values. The folder is looked up after this, since the caller may have replaced it.
  for (const auto& [k, v] : env) all[k] = v;
  used_data_dir_ = all["LUMEWAY_DATA_DIR"];
  std::vector<std::string> env_lines;
  for (const auto& [k, v] : all) env_lines.push_back(k + "=" + v);
  // Pointers are taken only once env_lines is complete; growing that vector would move its strings
  // and leave them dangling.
  std::vector<char*> envp;
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);

  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  int err_fd = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // If the child kept this write end of its own stdin, it would never see the end of its input.
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  std::string origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
  std::vector<char*> argv = {const_cast<char*>(binary.c_str()), origin.data(), nullptr};
  int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_fd);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) throw std::runtime_error("cannot start " + binary + ": " + std::strerror(rc));
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  // Keeps these ends out of hosts started later. A copy of in_fd_ in another process would hold
  // this host's stdin open after close_stdin.
  fcntl(in_fd_, F_SETFD, FD_CLOEXEC);
  fcntl(out_fd_, F_SETFD, FD_CLOEXEC);
}

HostProcess::~HostProcess() {
  close_stdin();
  // The end of stdin gets 200 ms to work before the process is killed; the second wait then reaps
  // it.
  if (!exit_status_ && !wait_exit(std::chrono::milliseconds(200))) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(5));
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  // The host serves from a child of its own and leaves helpers behind (the
  // report sync), which may still write to the data folder (its log, which
  // makes the folder again): a test's folders are removed once they have
  // ended, or after a few seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!processes_using(used_data_dir_).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void HostProcess::write_raw(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A pipe may take only part of the bytes, so the loop goes on from where the last write
    // stopped.
    ssize_t n = ::write(in_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("write to host: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

void HostProcess::send_frame(const std::string& body) { write_raw(frame(body)); }

// False covers time-out, end of stream and read error alike. Bytes already taken are not put back,
// so after a failure the stream may stand in the middle of a frame.
bool HostProcess::read_exact(char* buf, std::size_t n,
                             std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a whole millisecond counts as none left. The check also keeps a negative value
    // from poll, which would wait without limit.
    if (left.count() <= 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t k = ::read(out_fd_, buf + got, n - got);
    if (k <= 0) return false;
    got += static_cast<std::size_t>(k);
  }
  return true;
}

std::optional<std::string> HostProcess::read_frame(std::chrono::milliseconds timeout) {
  // One deadline covers prefix and body together, so a slow body does not get the full time-out
  // again.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char prefix[4];
  if (!read_exact(prefix, 4, deadline)) return std::nullopt;
  std::uint32_t n;
  std::memcpy(&n, prefix, 4);
  // A length of 0 gives an empty body, which differs from nullopt.
  std::string body(n, '\0');
  if (!read_exact(body.data(), n, deadline)) return std::nullopt;
  return body;
}

// Throws away whatever output is still in the pipe, so no frame can be read afterwards.
bool HostProcess::output_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t k = ::read(out_fd_, buf, sizeof buf);
    // A read gives 0 only when the last copy of the write end is closed, including copies held by
    // the host's children.
    if (k == 0) return true;
    if (k < 0) return false;
  }
}

void HostProcess::close_stdin() {
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    // Makes a second call, such as the destructor's, do nothing.
    in_fd_ = -1;
  }
}

std::optional<int> HostProcess::wait_exit(std::chrono::milliseconds timeout) {
  // A process can be reaped only once, so the first result is kept for later calls.
  if (exit_status_) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A death by signal is reported as 128 plus its number, as shells do: SIGKILL, 9, gives 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string HostProcess::stderr_text() const {
  std::ifstream in(stderr_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace lumeway::test
