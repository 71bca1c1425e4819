// The local channel on this system (a Unix socket, or a named pipe on
// Windows) through its own interface only, so the same cases hold for both.
#include "net/local_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

namespace lumeway {
namespace {

using namespace std::chrono_literals;

Deadline in(std::chrono::milliseconds wait) { return std::chrono::steady_clock::now() + wait; }

class LocalChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("lumeway-channel-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::filesystem::path path() const { return dir_ / "test.sock"; }

  std::filesystem::path dir_;
};

TEST_F(LocalChannel, LinesGoBothWaysForConnectionAfterConnection) {
  LocalListener listener = listen_local(path());
  // The second round checks that the listener still listens once its first
  // connection was taken.
  for (int round = 0; round < 2; ++round) {
    UniqueFd client = connect_local(path());
    UniqueFd served = accept_local(listener, 5000ms);
    ASSERT_TRUE(served) << "round " << round;
    EXPECT_TRUE(peer_is_this_user(served.get()));
    const std::string question = "question " + std::to_string(round);
    write_all(client.get(), question + "\n", in(2000ms));
    EXPECT_EQ(read_line(served.get(), 4096, in(2000ms)), question);
    write_all(served.get(), "answer\n", in(2000ms));
    EXPECT_EQ(read_line(client.get(), 4096, in(2000ms)), "answer");
  }
}

TEST_F(LocalChannel, AcceptWithoutClientReturnsNothingAfterTheWait) {
  LocalListener listener = listen_local(path());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(accept_local(listener, 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
}

TEST_F(LocalChannel, NobodyListeningIsASystemError) {
  EXPECT_THROW(connect_local(path()), std::system_error);
  { LocalListener listener = listen_local(path()); }
  // The listener is gone; whatever it left at the path answers no more.
  EXPECT_THROW(connect_local(path()), std::system_error);
}

TEST_F(LocalChannel, ReadLineRefusesWhatIsNotALineInTime) {
  LocalListener listener = listen_local(path());
  {
    UniqueFd client = connect_local(path());
    UniqueFd served = accept_local(listener, 5000ms);
    ASSERT_TRUE(served);
    // Longer than allowed, with no end in sight.
    write_all(client.get(), std::string(100, 'x'), in(2000ms));
    EXPECT_THROW(read_line(served.get(), 64, in(2000ms)), std::runtime_error);
  }
  {
    UniqueFd client = connect_local(path());
    UniqueFd served = accept_local(listener, 5000ms);
    ASSERT_TRUE(served);
    // Silence: the deadline ends the read, and it is not taken for a close.
    auto start = std::chrono::steady_clock::now();
    try {
      read_line(served.get(), 64, in(200ms));
      ADD_FAILURE() << "a line came from nowhere";
    } catch (const PeerClosed&) {
      ADD_FAILURE() << "silence taken for a close";
    } catch (const std::runtime_error&) {
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
  }
  {
    UniqueFd client = connect_local(path());
    UniqueFd served = accept_local(listener, 5000ms);
    ASSERT_TRUE(served);
    write_all(client.get(), "half a li", in(2000ms));
    client.reset();
    EXPECT_THROW(read_line(served.get(), 64, in(2000ms)), PeerClosed);
  }
}

TEST_F(LocalChannel, LockIsExclusiveAndNamesItsOwner) {
  const auto lock_path = dir_ / "test.lock";
  UniqueFd held = try_lock_exclusive(lock_path);
  ASSERT_TRUE(held);
  EXPECT_FALSE(try_lock_exclusive(lock_path));
  record_lock_owner(held.get());
  // Others read the holder's id while the lock is held.
  std::ifstream in(lock_path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty());
  EXPECT_EQ(text.str().back(), '\n');
  EXPECT_GT(std::stol(text.str()), 0);
  in.close();
  held.reset();
  EXPECT_TRUE(try_lock_exclusive(lock_path));
}

}  // namespace
}  // namespace lumeway
