// The browser starts a host for every connection: a start that serves only
// requests without web traffic must not load libcurl or OpenSSL.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/host_process.h"

namespace lumeway {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

#ifdef __linux__
TEST(HostStart, PingLoadsNeitherLibcurlNorOpenSSL) {
  // A folder that has been used before: its installation id exists.
  test::TempDir folder("lumeway-start");
  const std::string data_dir = folder.string();
  std::ofstream(data_dir + "/state.json")
      << R"({"install_id": "0b5c6a1e-8c2f-4c55-9a3e-2a9f1d7f6b10", "created": 1, )"
      << R"("consent": {"reports": null}})";
  test::HostProcess host({{"LUMEWAY_DATA_DIR", data_dir}});
  host.send_frame(R"({"type": "ping", "id": 1})");
  ASSERT_TRUE(host.read_frame().has_value());

  // The work is done in the child of the process the browser started.
  std::string pid = std::to_string(host.pid());
  std::string server = pid;
  std::istringstream children(read_text("/proc/" + pid + "/task/" + pid + "/children"));
  children >> server;
  std::string maps = read_text("/proc/" + server + "/maps");
  ASSERT_FALSE(maps.empty());
  for (const char* library : {"libcurl", "libssl", "libcrypto"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped:\n" << maps;
  }
  host.close_stdin();
  EXPECT_EQ(host.wait_exit(std::chrono::seconds(10)), 0);
}
#endif

}  // namespace
}  // namespace lumeway
