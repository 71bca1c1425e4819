// Runs the real lumeway-host over pipes, as the browser does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumeway::test {

class HostProcess {
 public:
  // Starts the binary with the extra environment (added to, or replacing,
  // the test's own); stderr goes to a file that `stderr_text` reads.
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

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string stderr_path_;
  std::string data_dir_;
  std::optional<int> exit_status_;
};

// A fresh empty folder under the system's temporary folder.
std::string make_temp_dir(const std::string& prefix = "lumeway-test");

// A 4-byte native-order prefix and the body.
std::string frame(const std::string& body);

}  // namespace lumeway::test
