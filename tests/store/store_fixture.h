// Shared pieces of the store tests: a fresh data folder per test (with the
// maker's hosts switched off), file helpers and a fake device.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "base/log.h"
#include "devices/device.h"
#include "store/store.h"
#include "support/host_process.h"
#include "util/data_dir.h"

namespace lumeway::store_test {

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// While it lives, writes that would make a file larger than `bytes` fail
// with EFBIG, as they would on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::size_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_signal_)(int) = SIG_DFL;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_temp_dir("lumeway-store");
    ::setenv("LUMEWAY_DATA_DIR", dir_.c_str(), 1);
    // Never reach the maker's real hosts from a test.
    ::setenv("LUMEWAY_UPDATE_URL", "", 1);
    ::setenv("LUMEWAY_SERVER", "", 1);
  }
  void TearDown() override {
    ::unsetenv("LUMEWAY_DATA_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir() const { return dir_; }
  std::filesystem::path file(const char* name) const { return dir_ / name; }

  // The store as the environment configures it now, as a host would build
  // it at start (tests change the environment to aim it elsewhere): one
  // object while that configuration stays, so that threads share its lock.
  Store& store() {
    StoreConfig config = store_config_from_environment();
    if (!store_ || store_->data_folder() != config.data_folder ||
        store_->server_url() != config.server_url || store_->update_url() != config.update_url) {
      store_ = std::make_unique<Store>(std::move(config));
    }
    return *store_;
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Store> store_;
  LogFile log_file_{[this] { return ensure_data_folder(dir_); }};
};

class PlainDevice : public Device {
 public:
  explicit PlainDevice(DeviceInfo info, DeviceKind kind = DeviceKind::dlna)
      : Device(std::move(info)), kind_(kind) {}
  DeviceKind kind() const noexcept override { return kind_; }
  std::string state() override { return "STOPPED"; }
  void play_url(const std::string&, const std::string&, std::optional<long long>) override {}
  void control_action(const std::string&) override {}

 private:
  DeviceKind kind_;
};

}  // namespace lumeway::store_test
