// Points the TLS layer at a CA file where the system needs it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lumeway {

extern const std::vector<std::string> LINUX_CA_FILES;

// Run once at start-up, before any thread: sets SSL_CERT_FILE when it is not
// present in the environment (an empty value counts as present).
void choose_ca_file();

// The first existing regular file of `candidates` (links followed).
std::optional<std::string> first_existing_file(const std::vector<std::string>& candidates);

}  // namespace lumeway
