#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log.h"
#include "support/host_process.h"
#include "util/data_dir.h"

namespace lumeway {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    remember(name);
    setenv(name, value, 1);
  }
  void unset(const char* name) {
    remember(name);
    unsetenv(name);
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    const char* v = std::getenv(name);
    // The value is copied because the pointer from getenv may not stay valid after setenv. nullopt
    // keeps an unset variable apart from one set to the empty string.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The folder a process that starts now would use.
fs::path user_data_folder() { return ensure_data_folder(configured_data_folder()); }

TEST(DataDir, FollowsTheEnvironment) {
  EnvGuard env;
  test::TempDir folder;
  const fs::path& tmp = folder.path();
  env.set("HOME", (tmp / "home").c_str());

  env.unset("LUMEWAY_DATA_DIR");
  env.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(user_data_folder(), tmp / "home" / ".config" / "lumeway");

  env.set("XDG_CONFIG_HOME", "");  // empty counts as unset
  EXPECT_EQ(user_data_folder(), tmp / "home" / ".config" / "lumeway");

  env.set("XDG_CONFIG_HOME", (tmp / "xdg").c_str());
  EXPECT_EQ(user_data_folder(), tmp / "xdg" / "lumeway");

  env.set("LUMEWAY_DATA_DIR", "");
  EXPECT_EQ(user_data_folder(), tmp / "xdg" / "lumeway");
  // A relative path would differ between the host and its helpers, which
  // work in the root folder.
  env.set("LUMEWAY_DATA_DIR", "relative/lumeway");
  EXPECT_EQ(user_data_folder(), tmp / "xdg" / "lumeway");

  // Used as it is, nothing appended, the whole path created.
  fs::path deep = tmp / "a" / "b" / "c";
  env.set("LUMEWAY_DATA_DIR", deep.c_str());
  EXPECT_EQ(user_data_folder(), deep);
  EXPECT_TRUE(fs::is_directory(deep));

  // A regular file in the way: this user's folder in the temporary one
  // takes over.
  fs::path file = tmp / "plain-file";
  std::ofstream(file) << "x";
  env.set("LUMEWAY_DATA_DIR", file.c_str());
  env.set("TMPDIR", (tmp / "t").c_str());
  fs::create_directories(tmp / "t");
  const std::string per_user = "lumeway-" + std::to_string(::geteuid());
  EXPECT_EQ(user_data_folder(), tmp / "t" / per_user);
  EXPECT_TRUE(fs::is_directory(tmp / "t" / per_user));

  // Deleted while running: made again by the next call.
  env.set("LUMEWAY_DATA_DIR", deep.c_str());
  fs::remove_all(deep);
  EXPECT_EQ(user_data_folder(), deep);
  EXPECT_TRUE(fs::is_directory(deep));
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.path();
    env_.set("LUMEWAY_DATA_DIR", dir_.c_str());
  }
  fs::path log_file() const { return dir_ / "lumeway.log"; }

  EnvGuard env_;
  test::TempDir folder_;
  fs::path dir_;
  // Built before SetUp sets the environment, yet its lines land in dir_: it is given the function
  // and not a path, so the folder is looked up later.
  LogFile log_file_{user_data_folder};
};

TEST(Log, WithoutALogFileLinesGoToStderrOnly) {
  test::TempDir folder;
  const fs::path& dir = folder.path();
  {
    LogFile elsewhere([&] { return dir; });
  }  // gone again: nothing may write to its folder any more
  testing::internal::CaptureStderr();
  log("only", "here");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("only here\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "lumeway.log"));
}

TEST_F(LogTest, LineFormAndParts) {
  testing::internal::CaptureStderr();
  log("skip", "http://10.0.0.5:1400/desc.xml", std::runtime_error("timed out"), 42);
  log();
  std::string err = testing::internal::GetCapturedStderr();
  std::string file = read_file(log_file());
  EXPECT_EQ(err, file);
  // "YYYY-MM-DD HH:MM:SS " then the parts joined by single spaces.
  ASSERT_GE(file.size(), 20u);
  EXPECT_EQ(file[4], '-');
  EXPECT_EQ(file[10], ' ');
  EXPECT_EQ(file[13], ':');
  EXPECT_EQ(file.substr(20, file.find('\n') - 20),
            "skip http://10.0.0.5:1400/desc.xml timed out 42");
  // No parts: the stamp with its trailing blank.
  std::string second = file.substr(file.find('\n') + 1);
  // 19 characters of stamp, one blank and the newline make 21.
  EXPECT_EQ(second.size(), 21u);
  EXPECT_EQ(second.substr(19), " \n");
}

TEST_F(LogTest, RotatesOnlyAboveTheThreshold) {
  // Exactly 200000 bytes is not above the threshold, so the first line is appended. It adds 20
  // bytes of stamp, 4 of text and a newline, so the second call finds 200025 bytes and rotates
  // before it writes.
  std::ofstream(log_file(), std::ios::binary) << std::string(200000, 'x');
  std::ofstream(dir_ / "lumeway.log.1", std::ios::binary) << "old";
  testing::internal::CaptureStderr();
  log("kept");
  EXPECT_FALSE(fs::exists(dir_ / "lumeway.log.1") && read_file(dir_ / "lumeway.log.1") != "old");
  EXPECT_GT(fs::file_size(log_file()), 200000u);  // appended, not rotated
  log("rotated");
  testing::internal::GetCapturedStderr();
  // The over-full file replaced the old ".1"; the new line starts a fresh log.
  EXPECT_EQ(read_file(dir_ / "lumeway.log.1").substr(0, 200000), std::string(200000, 'x'));
  std::string fresh = read_file(log_file());
  EXPECT_EQ(fresh.substr(20), "rotated\n");
}

TEST_F(LogTest, UnwritableFolderStillWritesToStderr) {
  fs::path file = dir_ / "not-a-folder";
  std::ofstream(file) << "x";
  env_.set("LUMEWAY_DATA_DIR", (file / "sub").c_str());
  env_.set("TMPDIR", (file / "tmp").c_str());  // the fallback fails too
  testing::internal::CaptureStderr();
  log("still", "here");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("still here\n"), std::string::npos);
}

TEST_F(LogTest, ConcurrentLinesAcrossARotationAreNotLost) {
  // Ten bytes short of 200000, so the rotation comes while the threads are writing. The 400 lines
  // take about 12000 bytes, far too few for a second rotation, which would replace the .1 file and
  // lose lines.
  std::ofstream(log_file(), std::ios::binary) << std::string(199990, 'x');
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) log("line", t, i);
    });
  }
  for (auto& th : threads) th.join();
  testing::internal::GetCapturedStderr();
  std::string both = read_file(dir_ / "lumeway.log.1") + read_file(log_file());
  std::size_t lines = 0;
  // The blank in front is the one that ends the stamp, so each log line matches once and the x
  // filler does not match.
  for (auto pos = both.find(" line "); pos != std::string::npos;
       pos = both.find(" line ", pos + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 400u);
}

// Host processes share the log: two that find it over the threshold at once
// rotate it once between them, and no line is lost. The new log is the
// user's alone.
TEST_F(LogTest, ProcessesRotatingAtOnceLoseNoLines) {
  constexpr int PROCESSES = 4;
  constexpr int LINES = 200;
  for (int round = 0; round < 5; ++round) {
    std::ofstream(log_file(), std::ios::binary) << std::string(199990, 'x');
    fs::remove(dir_ / "lumeway.log.1");
    std::vector<pid_t> children;
    for (int p = 0; p < PROCESSES; ++p) {
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        std::freopen("/dev/null", "w", stderr);
        for (int i = 0; i < LINES; ++i) log("line", p, i);
        ::_exit(0);
      }
      children.push_back(child);
    }
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
    std::string both = read_file(dir_ / "lumeway.log.1") + read_file(log_file());
    std::size_t lines = 0;
    for (auto pos = both.find(" line "); pos != std::string::npos;
         pos = both.find(" line ", pos + 1)) {
      ++lines;
    }
    ASSERT_EQ(lines, static_cast<std::size_t>(PROCESSES * LINES)) << "round " << round;
  }
  EXPECT_EQ(fs::status(log_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace lumeway
