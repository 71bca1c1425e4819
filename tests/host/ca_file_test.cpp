/*
 * Checks how the host settles on a file of CA certificates: the pick of the first regular file in
 * a list, the order of the Linux list, and choose_ca_file, which hands its choice on in
 * SSL_CERT_FILE, a variable of the whole test process.
 */
#include "host/ca_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/host_process.h"

namespace lumeway {
namespace {

namespace fs = std::filesystem;

TEST(CaFile, FirstExistingRegularFileInOrder) {
  test::TempDir folder;
  const fs::path& dir = folder.path();
  std::ofstream(dir / "second.pem") << "x";
  std::ofstream(dir / "third.pem") << "x";
  fs::create_directory(dir / "first.pem");  // a folder is not a file
  fs::create_symlink(dir / "third.pem", dir / "link.pem");
  // The missing path and the folder are passed over, and second.pem wins over third.pem by its
  // place in the list.
  EXPECT_EQ(first_existing_file({(dir / "missing").string(), (dir / "first.pem").string(),
                                 (dir / "second.pem").string(), (dir / "third.pem").string()}),
            (dir / "second.pem").string());
  // A link to a regular file counts, and the path comes back as given, not as its target.
  EXPECT_EQ(first_existing_file({(dir / "link.pem").string()}), (dir / "link.pem").string());
  EXPECT_EQ(first_existing_file({(dir / "missing").string()}), std::nullopt);
}

TEST(CaFile, LinuxListIsInItsOrder) {
  EXPECT_EQ(LINUX_CA_FILES,
            (std::vector<std::string>{"/etc/ssl/certs/ca-certificates.crt",
                                      "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem",
                                      "/etc/pki/tls/cacert.pem", "/etc/ssl/cert.pem"}));
}

#ifdef __linux__
TEST(CaFile, PresentVariableIsLeftAloneEvenWhenEmpty) {
  setenv("SSL_CERT_FILE", "", 1);
  choose_ca_file();
  EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "");
  setenv("SSL_CERT_FILE", "/somewhere/else.pem", 1);
  choose_ca_file();
  EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/somewhere/else.pem");
  unsetenv("SSL_CERT_FILE");
  choose_ca_file();
  // The result depends on the machine, so the expectation is worked out from the same list; where
  // none of the files exists, the variable must stay unset.
  auto expected = first_existing_file(LINUX_CA_FILES);
  if (expected) {
    EXPECT_EQ(std::getenv("SSL_CERT_FILE"), *expected);
  } else {
    EXPECT_EQ(std::getenv("SSL_CERT_FILE"), nullptr);
  }
}
#endif

}  // namespace
}  // namespace lumeway
