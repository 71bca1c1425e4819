// `lumeway-cli install` and `uninstall` on Windows, against the registry of
// the Wine prefix the tests run in (scripts/windows-tests.sh makes one per
// run): the manifest beside the host, one HKCU key per browser.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "cli/cli.h"
#include "cli/registration.h"
#include "util/process_spawn.h"

namespace lumeway::client {
namespace {

namespace fs = std::filesystem;

// Tests pick browsers by index into this array: 0 Chrome, 1 Chromium, 2 Edge, 3 Brave, so the
// order must stay. SetUp demands that these keys are absent and TearDown deletes them.
const wchar_t* const KEYS[] = {
    L"Software\\Google\\Chrome\\NativeMessagingHosts\\com.lumeway.host",
    L"Software\\Chromium\\NativeMessagingHosts\\com.lumeway.host",
    L"Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.lumeway.host",
    L"Software\\BraveSoftware\\Brave-Browser\\NativeMessagingHosts\\com.lumeway.host",
};

// Tries to open the key, so a failure of whatever kind counts as absent. The flag asks for the
// 64-bit registry view whatever the bitness of the test program.
bool key_exists(const wchar_t* key) {
  HKEY open = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ | KEY_WOW64_64KEY, &open) !=
      ERROR_SUCCESS) {
    return false;
  }
  ::RegCloseKey(open);
  return true;
}

// Gives nullopt when the key or its unnamed value is missing, is not a plain string, or does not
// fit the buffer. RegGetValueW terminates the string it returns, so the buffer can be read without
// looking at the byte count.
std::optional<std::wstring> default_value(const wchar_t* key) {
  wchar_t buf[4096];
  DWORD bytes = sizeof buf;
  if (::RegGetValueW(HKEY_CURRENT_USER, key, nullptr, RRF_RT_REG_SZ, nullptr, buf, &bytes) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buf);
}

// The size is in bytes and includes the terminator: the 13 characters of "C:\other.json" give (13
// + 1) * 2 = 28. A failed assertion here leaves this helper but does not stop the test that called
// it.
void set_default_value(const wchar_t* key, const std::wstring& value) {
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, key, nullptr, REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

// Removes the key with its subkeys. The result is dropped, so a key that is already gone is no
// error.
void delete_tree(const wchar_t* key) { ::RegDeleteTreeW(HKEY_CURRENT_USER, key); }

// Binary mode keeps line ends as they are on disk, so the comparison with manifest_text is exact.
// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class Registering : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const wchar_t* key : KEYS) {
      ASSERT_FALSE(key_exists(key)) << "a registration is there before the test";
    }
    // A folder with a space and a letter outside ASCII, as user names have.
    dir_ = fs::temp_directory_path() /
           (L"lumeway reg \u00e9 " + std::to_wstring(current_process_id()));
    fs::create_directories(dir_);
    // Just a path so far: a test that needs the host to exist writes the file itself.
    host_ = dir_ / L"lumeway-host.exe";
    manifest_ = dir_ / L"com.lumeway.host.json";
  }
  void TearDown() override {
    // Without this the next SetUp would find the keys and fail.
    for (const wchar_t* key : KEYS) delete_tree(key);
    std::error_code ec;
    // With an error code remove_all reports instead of throwing, so a leftover folder does not
    // fail the test.
    fs::remove_all(dir_, ec);
  }

  struct Result {
    int status;
    std::string out;
    std::string err;
  };
  // Puts the host option in front, so {"install"} runs as --host <path> install and the manifest
  // lands in dir_.
  Result run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--host", utf8_of(host_)});
    std::ostringstream out, err;
    int status = run_cli(args, out, err, CliEnvironment{"lumeway-cli", false, {}});
    return {status, out.str(), err.str()};
  }

  fs::path dir_;
  fs::path host_;
  fs::path manifest_;
};

TEST_F(Registering, InstallWritesTheManifestBesideTheHostAndOneKeyPerBrowser) {
  Result r = run({"install", "--extension-id", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"});
  ASSERT_EQ(r.status, EXIT_OK) << r.err;
  EXPECT_EQ(read_file(manifest_),
            manifest_text(utf8_of(host_), {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}));
  EXPECT_EQ(manifest_file_host_path(manifest_), utf8_of(host_));
  // An absent value is nullopt, which differs from every string, so a browser that was left out
  // fails here too.
  for (const wchar_t* key : KEYS) {
    EXPECT_EQ(default_value(key), manifest_.wstring()) << utf8_of(key);
  }
  EXPECT_NE(r.out.find("HKCU\\Software\\BraveSoftware\\Brave-Browser\\NativeMessagingHosts\\"
                       "com.lumeway.host"),
            std::string::npos)
      << r.out;
  // The host file has not been written yet: that earns a message on stderr but no failing status.
  EXPECT_NE(r.err.find("does not exist"), std::string::npos) << r.err;

  // Again: the same keys, the manifest replaced.
  std::ofstream(host_) << "stand-in";
  // No extension id this time, so the manifest must hold the default one alone and not keep the
  // first.
  r = run({"install"});
  ASSERT_EQ(r.status, EXIT_OK) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(manifest_),
            manifest_text(utf8_of(host_), {std::string(DEFAULT_EXTENSION_ID)}));
  EXPECT_EQ(default_value(KEYS[0]), manifest_.wstring());
}

TEST_F(Registering, UninstallRemovesTheKeysAndTheManifestAndNothingElse) {
  // Chromium has another host registered; Brave is not there at all.
  const wchar_t* other_host = L"Software\\Chromium\\NativeMessagingHosts\\org.other.host";
  set_default_value(other_host, L"C:\\other.json");
  // Clears the parents as well, so that the later check on Software\BraveSoftware sees what
  // install and uninstall did.
  delete_tree(L"Software\\BraveSoftware");
  std::ofstream(host_) << "stand-in";
  ASSERT_EQ(run({"install"}).status, EXIT_OK);
  // Another install took Edge's registration since.
  set_default_value(KEYS[2], L"C:\\Program Files\\Lumeway\\com.lumeway.host.json");

  Result r = run({"uninstall"});
  EXPECT_EQ(r.status, EXIT_OK) << r.err;
  EXPECT_FALSE(key_exists(KEYS[0]));
  EXPECT_FALSE(key_exists(KEYS[1]));
  EXPECT_FALSE(key_exists(KEYS[3]));
  EXPECT_EQ(default_value(KEYS[2]), L"C:\\Program Files\\Lumeway\\com.lumeway.host.json");
  EXPECT_NE(r.out.find("left HKCU\\Software\\Microsoft\\Edge"), std::string::npos) << r.out;
  // The manifest goes although Edge's key stays, because that key now names a different file.
  EXPECT_FALSE(fs::exists(manifest_));
  EXPECT_TRUE(fs::exists(host_));  // the program is the installer's to remove
  // Keys made only to hold the registration go; a key holding more stays.
  EXPECT_FALSE(key_exists(L"Software\\BraveSoftware"));
  EXPECT_EQ(default_value(other_host), L"C:\\other.json");
  EXPECT_TRUE(key_exists(L"Software\\Microsoft"));
  // TearDown covers just the four keys in KEYS, so this one has to go here.
  delete_tree(other_host);

  // With nothing of its own left to remove, uninstall still succeeds and again leaves Edge's value
  // alone.
  r = run({"uninstall"});
  EXPECT_EQ(r.status, EXIT_OK);
  EXPECT_EQ(default_value(KEYS[2]), L"C:\\Program Files\\Lumeway\\com.lumeway.host.json");
}

}  // namespace
}  // namespace lumeway::client
