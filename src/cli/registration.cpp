/*
 * Builds the manifest that tells a browser where the host is, and reads the host path back out of
 * one. Both directions use NATIVE_HOST_NAME, so a manifest with another name yields an empty path,
 * as does a file that cannot be opened. Paths travel as UTF-8 strings, and two converters link
 * them to filesystem paths.
 */
#include "cli/registration.h"

#include <fstream>

#include "util/json.h"

namespace lumeway::client {

bool is_extension_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

std::string manifest_text(const std::string& host_path,
                          const std::vector<std::string>& extension_ids) {
  std::string origins;
  for (const auto& id : extension_ids) {
    if (!origins.empty()) origins += ", ";
    origins += to_json_text(Json("chrome-extension://" + id + "/"));
  }
  return "{\n"
         "  \"name\": " +
         to_json_text(Json(std::string(NATIVE_HOST_NAME))) +
         ",\n"
         "  \"description\": \"Lumeway: plays web videos on the TVs of the local network\",\n"
         "  \"path\": " +
         to_json_text(Json(host_path)) +
         ",\n"
         "  \"type\": \"stdio\",\n"
         "  \"allowed_origins\": [" +
         origins + "]\n}\n";
}

std::string manifest_host_path(std::string_view text) {
  if (text.size() > MAX_MANIFEST_BYTES) return {};
  Json manifest = parse_json_or_discarded(text);
  const Json* name = json_member(manifest, "name");
  const Json* path = json_member(manifest, "path");
  if (!name || !path || !name->is_string() || !path->is_string()) return {};
  if (name->get<std::string>() != NATIVE_HOST_NAME) return {};
  return path->get<std::string>();
}

std::string manifest_file_host_path(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  // One byte over the limit is asked for, so a file of 65537 bytes or more is rejected as too long
  // by manifest_host_path instead of being judged by its first part.
  std::string text(MAX_MANIFEST_BYTES + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return manifest_host_path(text);
}

std::filesystem::path path_from_utf8(const std::string& text) {
  // The char8_t string marks the bytes as UTF-8; a plain string would be read in the system's code
  // page on Windows.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_of(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace lumeway::client
