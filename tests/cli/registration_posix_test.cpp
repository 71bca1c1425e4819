// `lumeway-cli install` and `uninstall` on Linux: manifests in the browsers'
// per-user folders under a settings folder made for the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/cli.h"
#include "cli/registration.h"
#include "support/host_process.h"

namespace lumeway::client {
namespace {

namespace fs = std::filesystem;

const char* const FOLDERS[] = {
    "chromium/NativeMessagingHosts",
    "google-chrome/NativeMessagingHosts",
    "BraveSoftware/Brave-Browser/NativeMessagingHosts",
    "microsoft-edge/NativeMessagingHosts",
};

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class Registering : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_temp_dir("lumeway-registration");
    settings_ = dir_ / "config";
    host_ = dir_ / "bin" / "lumeway-host";
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct Result {
    int status;
    std::string out;
    std::string err;
  };
  Result run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--host", host_.string()});
    std::ostringstream out, err;
    int status = run_cli(args, out, err, CliEnvironment{"lumeway-cli", false, settings_});
    return {status, out.str(), err.str()};
  }

  fs::path dir_;
  fs::path settings_;
  fs::path host_;
};

TEST_F(Registering, InstallWritesOneReadableManifestPerBrowser) {
  Result r = run({"install", "--extension-id",
                  "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa,bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
                  "--extension-id=cccccccccccccccccccccccccccccccc"});
  EXPECT_EQ(r.status, EXIT_OK) << r.err;
  std::string expected = manifest_text(
      host_.string(), {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
                       "cccccccccccccccccccccccccccccccc"});
  for (const char* folder : FOLDERS) {
    fs::path file = settings_ / folder / "com.lumeway.host.json";
    SCOPED_TRACE(file);
    EXPECT_EQ(read_file(file), expected);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // browsers run as the user, but may read it otherwise
    EXPECT_NE(r.out.find(file.string()), std::string::npos) << r.out;
  }
  EXPECT_FALSE(fs::exists(settings_ / FOLDERS[0] / "com.lumeway.host.json.tmp"));
  // The host is not there: said, but the registration stands.
  EXPECT_NE(r.err.find("does not exist"), std::string::npos) << r.err;

  // Installing again replaces the manifests (here: the default extension).
  r = run({"install"});
  EXPECT_EQ(r.status, EXIT_OK) << r.err;
  EXPECT_EQ(read_file(settings_ / FOLDERS[1] / "com.lumeway.host.json"),
            manifest_text(host_.string(), {std::string(DEFAULT_EXTENSION_ID)}));
}

TEST_F(Registering, UninstallRemovesWhatInstallMadeAndNothingElse) {
  // Google Chrome has a profile already; the others are not installed.
  fs::create_directories(settings_ / "google-chrome" / "Default");
  fs::create_directories(settings_ / "chromium" / "NativeMessagingHosts");
  std::ofstream(settings_ / "chromium" / "NativeMessagingHosts" / "org.other.json") << "{}";
  ASSERT_EQ(run({"install"}).status, EXIT_OK);

  // Another install of the host has taken Edge's registration since.
  fs::path edge = settings_ / "microsoft-edge/NativeMessagingHosts/com.lumeway.host.json";
  std::string other = manifest_text("/usr/bin/lumeway-host", {std::string(DEFAULT_EXTENSION_ID)});
  std::ofstream(edge, std::ios::trunc) << other;

  Result r = run({"uninstall"});
  EXPECT_EQ(r.status, EXIT_OK) << r.err;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(fs::exists(settings_ / FOLDERS[i] / "com.lumeway.host.json")) << FOLDERS[i];
  }
  EXPECT_EQ(read_file(edge), other);
  EXPECT_NE(r.out.find("left " + edge.string()), std::string::npos) << r.out;
  // Folders made for the manifests go; those holding something else stay.
  EXPECT_FALSE(fs::exists(settings_ / "BraveSoftware"));
  EXPECT_FALSE(fs::exists(settings_ / "google-chrome" / "NativeMessagingHosts"));
  EXPECT_TRUE(fs::exists(settings_ / "google-chrome" / "Default"));
  EXPECT_TRUE(fs::exists(settings_ / "chromium" / "NativeMessagingHosts" / "org.other.json"));

  // Nothing left of ours: nothing to do.
  r = run({"uninstall"});
  EXPECT_EQ(r.status, EXIT_OK);
  EXPECT_NE(r.out.find("left " + edge.string()), std::string::npos) << r.out;
  EXPECT_EQ(read_file(edge), other);
}

TEST_F(Registering, InstallFailsWhereAManifestCannotBeWritten) {
  fs::create_directories(settings_);
  std::ofstream(settings_ / "chromium") << "a file where a folder should be";
  Result r = run({"install"});
  EXPECT_EQ(r.status, EXIT_ERROR_REPLY);
  EXPECT_NE(r.err.find("install failed: cannot write"), std::string::npos) << r.err;

  // Without the user's settings folder nothing is written anywhere.
  settings_.clear();
  r = run({"install"});
  EXPECT_EQ(r.status, EXIT_ERROR_REPLY);
  EXPECT_NE(r.err.find("install failed: no settings folder"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists("chromium/NativeMessagingHosts/com.lumeway.host.json"));
}

}  // namespace
}  // namespace lumeway::client
