// Temporary folders for tests, under $TMPDIR (or /tmp).
#pragma once

#include <filesystem>
#include <string>

namespace lumeway::test {

// A fresh empty folder; the caller removes it (TempDir does).
std::string make_temp_dir(const std::string& prefix = "lumeway-test");

// A fresh empty folder, removed with everything in it when the object goes,
// so that a test run leaves nothing behind.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "lumeway-test") : path_(make_temp_dir(prefix)) {}
  ~TempDir() {
    std::error_code ignored;  // a test that failed half-way still ends cleanly
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string string() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace lumeway::test
