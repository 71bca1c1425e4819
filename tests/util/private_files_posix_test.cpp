// What another account on the same machine can leave in our way: a data
// folder it made or can write to, links where our lock, temporary and stamp
// files go, a control socket it serves, a pid it wrote. The tests run as
// root and play the other account by a uid of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "net/local_channel.h"
#include "support/host_process.h"
#include "util/data_dir.h"
#include "util/file_io.h"
#include "util/process_spawn.h"

namespace lumeway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t OTHER_UID = 54321;

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another account";
    dir_ = test::make_temp_dir("lumeway-private");
    const char* tmpdir = std::getenv("TMPDIR");
    saved_tmpdir_ = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
    fs::create_directories(dir_ / "tmp");
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    fs::permissions(dir_ / "tmp", fs::perms::all | fs::perms::sticky_bit);
    std::ofstream(dir_ / "plain-file") << "x";
  }
  void TearDown() override {
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  // Where the data folder goes when the wanted one cannot be made.
  fs::path fallback() const { return dir_ / "tmp" / ("lumeway-" + std::to_string(::geteuid())); }
  fs::path unusable() const { return dir_ / "plain-file"; }

  // The message of the refusal, or "" when the folder was accepted.
  std::string refusal(const fs::path& wanted) {
    try {
      ensure_data_folder(wanted);
      return "";
    } catch (const fs::filesystem_error& e) {
      return e.what();
    }
  }

  fs::path dir_;
  std::optional<std::string> saved_tmpdir_;
};

TEST_F(PrivateFiles, FallbackIsPerUserAndMadeForTheUserAlone) {
  ::umask(0);  // what the process was given must not matter
  fs::path got = ensure_data_folder(unusable());
  ::umask(022);
  EXPECT_EQ(got, fallback());
  EXPECT_EQ(mode_of(got), 0700u);
  // Made again by the next call, once gone.
  fs::remove(got);
  EXPECT_EQ(ensure_data_folder(unusable()), fallback());

  // A new data folder: its last level for the user alone, the levels above
  // as the umask has them; an existing one keeps its mode.
  fs::path deep = dir_ / "a" / "b";
  EXPECT_EQ(ensure_data_folder(deep), deep);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a"), 0755u);
  EXPECT_EQ(ensure_data_folder(dir_ / "a"), dir_ / "a");
  EXPECT_EQ(mode_of(dir_ / "a"), 0755u);
}

TEST_F(PrivateFiles, FoldersOthersOwnOrCanWriteAreRefusedWithTheReason) {
  struct Case {
    const char* name;
    std::function<fs::path()> prepare;  // returns the folder asked for
    const char* reason;
  };
  const Case cases[] = {
      {"wanted folder of another user",
       [&] {
         fs::create_directory(dir_ / "theirs");
         EXPECT_EQ(::chown((dir_ / "theirs").c_str(), OTHER_UID, OTHER_UID), 0);
         return dir_ / "theirs";
       },
       "belongs to another user"},
      {"wanted folder open to all",
       [&] {
         fs::create_directory(dir_ / "open");
         fs::permissions(dir_ / "open", fs::perms::all);
         return dir_ / "open";
       },
       "other users can write to it"},
      {"fallback made first by another user",
       [&] {
         fs::create_directory(fallback());
         EXPECT_EQ(::chown(fallback().c_str(), OTHER_UID, OTHER_UID), 0);
         fs::permissions(fallback(), fs::perms::all);
         return unusable();
       },
       "belongs to another user"},
      {"fallback writable by the group",
       [&] {
         fs::create_directory(fallback());
         fs::permissions(fallback(), fs::perms::owner_all | fs::perms::group_all);
         return unusable();
       },
       "other users can write to it"},
      {"fallback a link to a folder of ours",
       [&] {
         fs::create_directory(dir_ / "mine");
         fs::permissions(dir_ / "mine", fs::perms::owner_all);
         fs::create_directory_symlink(dir_ / "mine", fallback());
         return unusable();
       },
       "symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path wanted = c.prepare();
    std::string text = refusal(wanted);
    EXPECT_NE(text.find("is refused: "), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    std::error_code ignored;
    fs::remove(fallback(), ignored);
  }
}

TEST_F(PrivateFiles, LockTemporaryAndStampFilesNeverFollowALink) {
  fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "precious";
  auto plant = [&](const char* name) {
    fs::path p = dir_ / name;
    fs::create_symlink(victim, p);
    return p;
  };

  // The temporary file: the link is replaced, the victim untouched.
  fs::path tmp = plant("state.tmp");
  replace_file_atomically(tmp, dir_ / "state.json", "{}", 0600);
  EXPECT_EQ(read_text(dir_ / "state.json"), "{}");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  EXPECT_EQ(read_text(victim), "precious");

  // A leftover temporary file of a crashed writer, open to all: made anew.
  std::ofstream(tmp) << "stale and longer";
  fs::permissions(tmp, fs::perms::all);
  replace_file_atomically(tmp, dir_ / "state.json", "[]", 0600);
  EXPECT_EQ(read_text(dir_ / "state.json"), "[]");
  EXPECT_EQ(mode_of(dir_ / "state.json"), 0600u);

  EXPECT_THROW(try_lock_exclusive(plant("proxy.lock")), std::system_error);
  EXPECT_THROW(touch_file(plant("sync.stamp")), std::system_error);
  EXPECT_THROW(ReplaceableFile(plant("reports.jsonl"), true, 0600), std::system_error);
  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_EQ(mode_of(victim), 0644u);

  // Without a link: made for the user alone, then its time renewed.
  touch_file(dir_ / "fresh.stamp");
  EXPECT_EQ(mode_of(dir_ / "fresh.stamp"), 0600u);
}

// A child that runs as `uid` and serves a Unix socket at `path` until killed.
pid_t serve_as(uid_t uid, const fs::path& path) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::close(ready[0]);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
      ::_exit(2);
    }
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  return pid;
}

void end_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(PrivateFiles, ControlSocketOfAnotherUserIsNotSpokenTo) {
  fs::permissions(dir_, fs::perms::all);  // so that the other account can bind in it
  pid_t other = serve_as(OTHER_UID, dir_ / "theirs.sock");
  try {
    connect_local(dir_ / "theirs.sock");
    ADD_FAILURE() << "connected to another user's server";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EACCES);
    EXPECT_NE(std::string(e.what()).find("another user"), std::string::npos);
  }
  end_child(other);

  pid_t own = serve_as(::geteuid(), dir_ / "ours.sock");
  EXPECT_TRUE(connect_local(dir_ / "ours.sock"));
  end_child(own);
}

// A listener that ends removes its socket file only while it is still its
// own: a successor's socket at the same path stays.
TEST_F(PrivateFiles, AnEndingListenerLeavesASuccessorsSocketAlone) {
  const fs::path path = dir_ / "proxy.sock";
  LocalListener first = listen_local(path);
  LocalListener successor = listen_local(path);  // replaces the file
  remove_local_file(first);
  ASSERT_TRUE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(connect_local(path));
  remove_local_file(successor);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

// A child running `sleep 30` as `uid`.
pid_t sleeper_as(uid_t uid) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until exec has happened the child is still a copy of this program.
  auto until = std::chrono::steady_clock::now() + 5s;
  std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  while (fs::read_symlink(exe).filename() != "sleep" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  return pid;
}

TEST_F(PrivateFiles, OnlyOurOwnHelperIsTakenForOne) {
  const std::string sleep = fs::canonical("/bin/sleep").string();
  pid_t ours = sleeper_as(::geteuid());
  pid_t theirs = sleeper_as(OTHER_UID);
  EXPECT_TRUE(is_own_helper_process(ours, sleep, "30"));
  EXPECT_FALSE(is_own_helper_process(ours, sleep, "31"));                 // another argument
  EXPECT_FALSE(is_own_helper_process(ours, sleep, "3"));                  // a prefix of it
  EXPECT_FALSE(is_own_helper_process(ours, current_executable(), "30"));  // another program
  EXPECT_FALSE(is_own_helper_process(theirs, sleep, "30"));               // another user's
  EXPECT_FALSE(is_own_helper_process(1, sleep, "30"));
  EXPECT_FALSE(is_own_helper_process(0, sleep, "30"));
  end_child(ours);
  end_child(theirs);
  EXPECT_FALSE(is_own_helper_process(ours, sleep, "30"));  // gone
}

}  // namespace
}  // namespace lumeway
