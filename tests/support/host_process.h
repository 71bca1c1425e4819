// Runs the real lumeway-host over pipes, as the browser does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace lumeway::test {

class HostProcess {
 public:
  // Starts the binary with the extra environment (added to, or replacing,
  // the test's own); stderr goes to a file that `stderr_text` reads. Its
  // data folder and that file are removed with the object.
  explicit HostProcess(const std::map<std::string, std::string>& env = {},
                       const std::string& binary = LUMEWAY_HOST_BINARY);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  void write_raw(const std::string& bytes);
  void send_frame(const std::string& body);
  // The next reply body, or nullopt at the end of the stream or the time-out.
  std::optional<std::string> read_frame(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void close_stdin();
  // True when every writer of the host's stdout has closed it within `timeout`.
  bool output_closed(std::chrono::milliseconds timeout);
  // The exit status, or nullopt when it did not end in time.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  std::string stderr_text() const;
  pid_t pid() const { return pid_; }
  const std::string& data_dir() const { return data_dir_; }

 private:
  bool read_exact(char* buf, std::size_t n, std::chrono::steady_clock::time_point deadline);

  TempDir folder_{"lumeway-host"};  // the data folder and stderr; goes last
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string stderr_path_;
  std::string data_dir_;
  std::string used_data_dir_;  // LUMEWAY_DATA_DIR as the host got it
  std::optional<int> exit_status_;
};

// The running processes started with LUMEWAY_DATA_DIR set to `data_dir`.
std::vector<pid_t> processes_using(const std::string& data_dir);

// A 4-byte native-order prefix and the body.
std::string frame(const std::string& body);

}  // namespace lumeway::test
