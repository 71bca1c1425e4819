// Starting a detached process on Windows, and the command line it gets.
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "util/process_spawn.h"
#include "util/windows_command_line.h"

namespace lumeway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::wstring widen(const std::string& text) {
  // The first call only measures and the second fills. The length is passed explicitly, so no
  // terminating null is counted; empty text measures 0 and gives an empty string.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::string narrow(const std::wstring& wide) {
  // Measures, then fills, as widen does. For UTF-8 the last two arguments have to be null, or the
  // call fails.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                        nullptr, nullptr);
  return text;
}

// What the started program's runtime makes of the line: the system's own
// parser, the one the C runtime follows.
std::vector<std::string> split_by_windows(const std::string& line) {
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(widen(line).c_str(), &count);
  // The array and its strings are one block from the system, so a single LocalFree releases them,
  // after the loop has copied each one.
  std::unique_ptr<LPWSTR, decltype(&::LocalFree)> owned(argv, &::LocalFree);
  std::vector<std::string> args;
  // A null argv, from a failed split, gives an empty list, which cannot equal an expected list
  // that starts with the program.
  for (int i = 0; argv && i < count; ++i) args.push_back(narrow(argv[i]));
  return args;
}

TEST(WindowsCommandLine, TheSystemSplitsItBackIntoTheSameArguments) {
  const std::string program = R"(C:\Program Files\Lumeway\lumeway-host.exe)";
  // Picked for the quoting rules. An empty argument vanishes unless quoted, and one with a space
  // needs quotes. A backslash just before a quote must be doubled: "C:\data folder\" would
  // otherwise end in an escaped quote and swallow the next argument.
  const std::vector<std::vector<std::string>> cases = {
      {"--proxy-process", "8080"},
      {"", "two  words", "\t"},
      {R"(C:\data folder\)", R"(\\server\share\)", R"(\)", R"(\\)"},
      {R"(say "hi")", R"(a\"b)", R"(\"\\")", R"(")"},
      {"caf\xc3\xa9", "\xe2\x82\xac 5"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> expected{program};
    expected.insert(expected.end(), args.begin(), args.end());
    std::string line = windows_command_line(program, args);
    EXPECT_EQ(split_by_windows(line), expected) << line;
  }
}

TEST(SpawnDetached, TheProgramRunsWithItsArguments) {
  fs::path out =
      fs::temp_directory_path() / ("lumeway-spawn-" + std::to_string(current_process_id()));
  std::error_code ec;
  // A file left by an earlier run under the same process id could pass the test without anything
  // having started.
  fs::remove(out, ec);
  wchar_t system_dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(system_dir, MAX_PATH);
  ASSERT_GT(n, 0u);
  // The system call returns the length without the terminating null, so n is the exact length of
  // the folder's path.
  std::string cmd = narrow(std::wstring(system_dir, n)) + "\\cmd.exe";
  spawn_detached(cmd, {"/c", "echo started>" + out.string()});
  std::string text;
  // Polls for up to 10 s (500 times 20 ms). It looks for the text, not just the file, because cmd
  // creates the file before echo has written to it.
  for (int i = 0; i < 500 && text.find("started") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    std::ifstream in(out);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(text.find("started"), std::string::npos);
  // Windows refuses the removal while cmd holds the file open; with an error code that gives false
  // instead of an exception, and the loop tries again for up to 2 s.
  for (int i = 0; i < 100 && fs::exists(out) && !fs::remove(out, ec); ++i) {
    std::this_thread::sleep_for(20ms);  // until cmd has closed it
  }
}

TEST(SpawnDetached, AProgramThatCannotStartIsAnError) {
  try {
    spawn_detached(R"(C:\nonexistent\lumeway-helper.exe)", {"--x"});
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    // Windows tells a missing folder from a missing file; either code says that the program was
    // not found.
    EXPECT_TRUE(e.code().value() == ERROR_PATH_NOT_FOUND ||
                e.code().value() == ERROR_FILE_NOT_FOUND)
        << e.code().value() << " " << e.what();
  }
}

TEST(CurrentExecutable, IsThisProgramsFile) {
  fs::path self = current_executable();
  // Ties the test to the name of its own executable: renaming that program means changing this
  // line.
  EXPECT_EQ(self.filename(), "util_tests.exe");
  EXPECT_TRUE(fs::exists(self));
}

}  // namespace
}  // namespace lumeway
