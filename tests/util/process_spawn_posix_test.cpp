// Starting a detached process: what it inherits, whom it belongs to, and
// what its starter is left with.
#include "util/process_spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "support/host_process.h"

namespace lumeway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Field `n` (1-based, after the command name) of /proc/<pid>/stat.
long stat_field(long pid, int n) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The command name sits in parentheses and may itself hold spaces or ')', so counting starts
  // after the last ')' and the space behind it. In "42 (sh) S 1 42 42", field 1 is S, field 2 the
  // parent's pid 1 and field 4 the session 42.
  std::string rest = stat.substr(stat.rfind(')') + 2);
  std::istringstream fields(rest);
  std::string value;
  for (int i = 0; i < n; ++i) fields >> value;
  return std::stol(value);
}

// Linux lists children per thread, under the thread that created them, so every task of this
// process is looked at.
bool has_children() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (!read_text(task.path() / "children").empty()) return true;
  }
  return false;
}

TEST(SpawnDetached, TheProcessHoldsNothingOfItsStarter) {
  fs::path dir = test::make_temp_dir("lumeway-spawn");
  fs::path pid_file = dir / "pid";
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);  // not close-on-exec: must not reach the child anyway
  // The pid is written to a temporary name and moved into place, so the polling below never reads
  // a half-written number. The exec keeps the shell's pid, so $$ also names the sleep.
  spawn_detached("/bin/sh",
                 {"-c", "echo $$ > " + pid_file.string() + ".tmp; mv " + pid_file.string() +
                            ".tmp " + pid_file.string() + "; exec sleep 30"});
  ::close(leaked[0]);
  ::close(leaked[1]);
  EXPECT_FALSE(has_children()) << "the starter is left with no child, so no zombie";

  long pid = 0;
  // Waits at most about 5 s (500 times 10 ms); while the file is missing the read fails and pid
  // stays 0.
  for (int i = 0; i < 500 && pid == 0; ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream in(pid_file);
    in >> pid;
  }
  // Stopping here also keeps the kill below from getting 0, which would signal the test's own
  // process group.
  ASSERT_GT(pid, 1);
  fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (int i = 0; i < 500 && fs::read_symlink(fds / "0") != "/dev/null"; ++i) {
    std::this_thread::sleep_for(10ms);  // until it has exec'd sleep
  }
  int count = 0;
  for (const auto& fd : fs::directory_iterator(fds)) {
    ++count;
    EXPECT_EQ(fs::read_symlink(fd.path()), "/dev/null") << fd.path();
  }
  EXPECT_EQ(count, 3) << "only the three standard streams";
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), "/")
      << "it holds no folder of its starter's";
  EXPECT_NE(stat_field(pid, 4), static_cast<long>(::getsid(0))) << "a session of its own";
  EXPECT_NE(stat_field(pid, 2), static_cast<long>(::getpid())) << "not our child";
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(SpawnDetached, AProgramThatCannotStartIsAnError) {
  try {
    // The failure to execute must reach the caller as an exception carrying ENOENT.
    spawn_detached("/nonexistent/lumeway-helper", {"--x"});
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT) << e.what();
  }
  EXPECT_FALSE(has_children());
}

}  // namespace
}  // namespace lumeway
