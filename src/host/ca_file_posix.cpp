#include "host/ca_file.h"

#include <cstdlib>
#include <filesystem>

#ifndef LUMEWAY_MACOS_CA_FILE
// Installed by the macOS package next to the host.
#define LUMEWAY_MACOS_CA_FILE "/Library/Application Support/lumeway/cacert.pem"
#endif

namespace lumeway {

const std::vector<std::string> LINUX_CA_FILES = {
    "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem", "/etc/ssl/cert.pem"};

std::optional<std::string> first_existing_file(const std::vector<std::string>& candidates) {
  for (const auto& path : candidates) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) return path;
  }
  return std::nullopt;
}

void choose_ca_file() {
#if defined(__APPLE__)
  // The install package puts its CA bundle beside the binary's resources.
  if (std::getenv("SSL_CERT_FILE") == nullptr) {
    if (auto bundled = first_existing_file({LUMEWAY_MACOS_CA_FILE})) {
      setenv("SSL_CERT_FILE", bundled->c_str(), 0);
    }
  }
#elif defined(__linux__)
  if (std::getenv("SSL_CERT_FILE") != nullptr) return;
  if (auto found = first_existing_file(LINUX_CA_FILES)) setenv("SSL_CERT_FILE", found->c_str(), 0);
#endif
}

}  // namespace lumeway
