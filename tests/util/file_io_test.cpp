// Files: the atomic replace, whole-file reads and the lock, on each system's
// layer (file_io_posix.cpp, file_io_win.cpp).
#include "util/file_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "util/system_random.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace lumeway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

UniqueFd open_read_write(const fs::path& file) {
#ifdef _WIN32
  return UniqueFd(::_wopen(file.c_str(), _O_RDWR | _O_BINARY));
#else
  return UniqueFd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
#endif
}

class FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    unsigned char bytes[8];
    system_random_bytes(bytes, sizeof bytes);
    std::string name = "lumeway-file-io-";
    for (unsigned char b : bytes) name += static_cast<char>('a' + b % 26);
    dir_ = fs::temp_directory_path() / name;
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// Bytes a text-mode stream would change (CR LF, a lone CR, NUL, ^Z) and
// non-ASCII text come back exactly.
const std::string AWKWARD = std::string("line\r\nnext\rlast\n\0mid\x1a end \xc3\xa9", 26);

TEST_F(FileIo, ReplaceWritesExactBytesOverAnyEarlierFileAndLeavesNoTemporary) {
  fs::path target = dir_ / "state.json";
  fs::path tmp = dir_ / "state.json.tmp";
  replace_file_atomically(tmp, target, "first, longer content", 0600);
  EXPECT_EQ(read_whole_file(target), "first, longer content");

  std::ofstream(tmp) << "a temporary file left by a crash, longer than the new content";
  replace_file_atomically(tmp, target, AWKWARD, 0600);
  EXPECT_EQ(read_whole_file(target), AWKWARD);
  EXPECT_FALSE(fs::exists(tmp));

  replace_file_atomically(tmp, target, "", 0600);
  EXPECT_EQ(read_whole_file(target), "");
}

TEST_F(FileIo, AFailedReplaceLeavesTheTargetAndRemovesTheTemporary) {
  // A folder that is not empty cannot be replaced by a file.
  fs::path target = dir_ / "occupied";
  fs::create_directories(target / "inside");
  fs::path tmp = dir_ / "occupied.tmp";
  EXPECT_THROW(replace_file_atomically(tmp, target, "new", 0600), std::system_error);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_FALSE(fs::exists(tmp));

  // No folder for the temporary file: nothing is written anywhere.
  fs::path file = dir_ / "kept";
  replace_file_atomically(dir_ / "kept.tmp", file, "old", 0600);
  EXPECT_THROW(replace_file_atomically(dir_ / "missing" / "kept.tmp", file, "new", 0600),
               std::system_error);
  EXPECT_EQ(read_whole_file(file), "old");
}

TEST_F(FileIo, ReadsAreWholeAndFromTheStart) {
  EXPECT_EQ(read_whole_file(dir_ / "absent"), std::nullopt);
  fs::path file = dir_ / "big";
  std::string big(100000, 'x');
  big += AWKWARD;
  replace_file_atomically(dir_ / "big.tmp", file, big, 0600);
  EXPECT_EQ(read_whole_file(file), big);

  UniqueFd fd = open_read_write(file);
  ASSERT_TRUE(fd);
  EXPECT_EQ(read_whole_fd(fd.get()), big);
  EXPECT_EQ(read_whole_fd(fd.get()), big) << "read again from the start";
}

// A second lock on the same file, through another descriptor, waits until
// the first is released (another host process on the same data folder).
TEST_F(FileIo, TheLockKeepsASecondHolderWaiting) {
  fs::path file = dir_ / "reports.json";
  replace_file_atomically(dir_ / "reports.tmp", file, "{}", 0600);
  UniqueFd first_fd = open_read_write(file);
  UniqueFd second_fd = open_read_write(file);
  ASSERT_TRUE(first_fd && second_fd);

  std::atomic<bool> second_locked{false};
  std::thread second;
  {
    FlockGuard first(first_fd.get());
    second = std::thread([&] {
      FlockGuard lock(second_fd.get());
      second_locked = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(second_locked) << "the second lock was granted while the first was held";
  }
  second.join();
  EXPECT_TRUE(second_locked);
  // The holder still reads through its own descriptor.
  FlockGuard again(first_fd.get());
  EXPECT_EQ(read_whole_fd(first_fd.get()), "{}");
}

// A second holder of a replaceable file (another host process) waits for
// the first, then reads the text the first left, although the first renamed
// a new file over the name meanwhile (which Windows refuses while the file
// is open elsewhere).
TEST_F(FileIo, ReplaceableFileHoldersTakeTurnsAndSeeTheLastText) {
  fs::path file = dir_ / "reports.jsonl";
  EXPECT_THROW(ReplaceableFile(file, false, 0600), std::system_error);
  std::atomic<bool> second_locked{false};
  std::string second_read;
  std::thread second;
  {
    ReplaceableFile first(file, true, 0600);
    EXPECT_EQ(first.read(), "");
    second = std::thread([&] {
      ReplaceableFile next(file, false, 0600);
      second_locked = true;
      second_read = next.read();
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(second_locked) << "the second holder got the lock while the first held it";
    first.replace(dir_ / "reports.tmp", "new");
    EXPECT_EQ(read_whole_file(file), "new") << "readable by others while held";
  }
  second.join();
  EXPECT_EQ(second_read, "new");
  EXPECT_FALSE(fs::exists(dir_ / "reports.tmp"));
}

// Two holders of the folder's lock (two host processes) take turns.
TEST_F(FileIo, TheFolderLockKeepsASecondHolderWaiting) {
  UniqueFd first_fd = open_folder_lock(dir_);
  UniqueFd second_fd = open_folder_lock(dir_);
  ASSERT_TRUE(first_fd && second_fd);
  std::atomic<bool> second_locked{false};
  std::thread second;
  {
    FlockGuard first(first_fd.get());
    second = std::thread([&] {
      FlockGuard lock(second_fd.get());
      second_locked = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(second_locked) << "the second lock was granted while the first was held";
  }
  second.join();
  EXPECT_TRUE(second_locked);
  EXPECT_FALSE(open_folder_lock(dir_ / "absent")) << "no folder, nothing to lock";
}

TEST(FlockGuard, ANegativeDescriptorIsNoLock) { FlockGuard none(-1); }

}  // namespace
}  // namespace lumeway
