// The store's files as two host processes on one data folder use them: two
// Store objects stand for the two processes (each has its own in-process
// lock), so only the lock between processes keeps their changes apart.
// Portable: no fixture of the POSIX-only store tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "store/reports_file.h"
#include "store/state.h"
#include "store/store.h"
#include "util/system_random.h"

namespace lumeway {
namespace {

namespace fs = std::filesystem;

class StoreFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    unsigned char bytes[8];
    system_random_bytes(bytes, sizeof bytes);
    std::string name = "lumeway-store-files-";
    for (unsigned char b : bytes) name += static_cast<char>('a' + b % 26);
    dir_ = fs::temp_directory_path() / name;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  StoreConfig config() const {
    return StoreConfig{dir_, "", "", [] { return std::int64_t{0}; }};
  }
  fs::path dir_;
};

TEST_F(StoreFiles, UpdatesOfTwoProcessesAllLand) {
  Store one(config()), other(config());
  constexpr int UPDATES = 20;
  std::vector<std::thread> threads;
  for (Store* store : {&one, &other}) {
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([store, t] {
        for (int i = 0; i < UPDATES; ++i) {
          update_state(*store, [t](Json& state) {
            std::string key = "count" + std::to_string(t);
            state[key] = state.value(key, 0) + 1;
          });
        }
      });
    }
  }
  for (std::thread& thread : threads) thread.join();
  Json state = get_state(one);
  EXPECT_EQ(state.value("count0", 0), 2 * UPDATES);
  EXPECT_EQ(state.value("count1", 0), 2 * UPDATES);
  EXPECT_EQ(get_state(other)["install_id"], state["install_id"]);
}

TEST_F(StoreFiles, ReportsFileIsReplacedWholeAndReadAnew) {
  Store store(config());
  fs::path file = reports_file_path(store);
  EXPECT_THROW(ReportsFile(file, ReportsFile::Open::existing), std::system_error);
  {
    ReportsFile reports(file, ReportsFile::Open::create);
    EXPECT_EQ(reports.read(), "");
    reports.replace("{\"t\": 1}\n");
  }
  for (int round = 2; round <= 3; ++round) {
    ReportsFile reports(file, ReportsFile::Open::existing);
    std::string text = reports.read();
    reports.replace(append_report_line(text, "{\"t\": " + std::to_string(round) + "}"));
  }
  ReportsFile reports(file, ReportsFile::Open::existing);
  EXPECT_EQ(reports.read(), "{\"t\": 1}\n{\"t\": 2}\n{\"t\": 3}\n");
  EXPECT_FALSE(fs::exists(dir_ / REPORTS_TMP_NAME));
}

}  // namespace
}  // namespace lumeway
