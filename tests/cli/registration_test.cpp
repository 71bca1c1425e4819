// The manifest that registers the host with the browsers, on every system.
#include "cli/registration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "util/process_spawn.h"

namespace lumeway::client {
namespace {

// The whole text is compared, so key order, indentation and the final line break are fixed too.
TEST(Manifest, IsTheTextBrowsersRead) {
  EXPECT_EQ(manifest_text("/home/me/.local/bin/lumeway-host", {"jhkocpapehilhcgoboackiapdkkgpodn"}),
            R"({
  "name": "com.lumeway.host",
  "description": "Lumeway: plays web videos on the TVs of the local network",
  "path": "/home/me/.local/bin/lumeway-host",
  "type": "stdio",
  "allowed_origins": ["chrome-extension://jhkocpapehilhcgoboackiapdkkgpodn/"]
}
)");
}

TEST(Manifest, EscapesWindowsPathsAndListsEveryExtension) {
  std::string text =
      manifest_text("C:\\Users\\Zoë \"Z\"\\lumeway-host.exe",
                    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "pppppppppppppppppppppppppppppppp"});
  EXPECT_NE(text.find(R"("path": "C:\\Users\\Zo\u00eb \"Z\"\\lumeway-host.exe",)"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find(R"("allowed_origins": ["chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/", )"
                R"("chrome-extension://pppppppppppppppppppppppppppppppp/"])"),
      std::string::npos)
      << text;
  // What is written reads back as the same path.
  EXPECT_EQ(manifest_host_path(text), "C:\\Users\\Zoë \"Z\"\\lumeway-host.exe");
}

// A path is returned only when the text parses as an object, the name is this host's and the path
// is a string. Everything else gives an empty string, not an exception.
TEST(Manifest, HostPathIsReadOnlyFromAManifestOfThisHost) {
  struct Case {
    const char* text;
    const char* path;
  };
  const Case cases[] = {
      {R"({"name": "com.lumeway.host", "path": "/opt/h"})", "/opt/h"},
      {R"({"name": "com.other.host", "path": "/opt/h"})", ""},
      {R"({"path": "/opt/h"})", ""},
      {R"({"name": "com.lumeway.host", "path": 3})", ""},
      {R"({"name": "com.lumeway.host"})", ""},
      {R"(["com.lumeway.host"])", ""},
      {R"({"name": "com.lumeway.host", "path": "/opt/h")", ""},  // cut short
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(manifest_host_path(c.text), c.path);
  }
  std::string padded = R"({"name": "com.lumeway.host", "path": "/opt/h"})";
  // Trailing spaces keep the JSON valid, so length alone is why this text is refused.
  padded += std::string(MAX_MANIFEST_BYTES, ' ');
  EXPECT_EQ(manifest_host_path(padded), "");
}

TEST(Manifest, FileIsReadUpToItsLimit) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's folder.
  fs::path dir =
      fs::temp_directory_path() / ("lumeway-manifest-test-" + std::to_string(current_process_id()));
  fs::create_directories(dir);
  fs::path small = dir / "small.json";
  fs::path large = dir / "large.json";
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before it is read below.
  std::ofstream(small, std::ios::binary)
      << manifest_text("/opt/h", {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"});
  // Same manifest as the small file plus padding, so a differing result can come only from the
  // size.
  std::ofstream(large, std::ios::binary)
      << manifest_text("/opt/h", {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})
      << std::string(MAX_MANIFEST_BYTES, ' ');
  EXPECT_EQ(manifest_file_host_path(small), "/opt/h");
  EXPECT_EQ(manifest_file_host_path(large), "");
  // A missing file gives the same empty result as an unusable one.
  EXPECT_EQ(manifest_file_host_path(dir / "missing.json"), "");
  // Failed EXPECT checks do not end the test, so the folder is removed after them too.
  fs::remove_all(dir);
}

TEST(Manifest, ExtensionIdsAre32LettersAToP) {
  EXPECT_TRUE(is_extension_id("jhkocpapehilhcgoboackiapdkkgpodn"));
  EXPECT_TRUE(is_extension_id(DEFAULT_EXTENSION_ID));
  // In turn: empty, 31 characters, 33 characters, a letter past p, a capital, and a character that
  // is no letter.
  for (const char* bad : {"", "jhkocpapehilhcgoboackiapdkkgpod",
                          "jhkocpapehilhcgoboackiapdkkgpodnx", "jhkocpapehilhcgoboackiapdkkgpodq",
                          "Jhkocpapehilhcgoboackiapdkkgpodn", "jhkocpapehilhcgoboackiapdkkgpo/n"}) {
    EXPECT_FALSE(is_extension_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace lumeway::client
