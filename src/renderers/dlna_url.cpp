/*
 * Takes the host out of an address and resolves references against a base address with libcurl's
 * URL parser. The deleters tie the URL handle and the text libcurl allocates to scope, so both are
 * released when an error is thrown.
 */
#include "renderers/dlna_url.h"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include "util/url_parts.h"

namespace lumeway {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
  void operator()(char* text) const noexcept { curl_free(text); }
};

}  // namespace

std::string url_host(std::string_view url) {
  std::optional<UrlParts> parts = split_url(url);
  if (!parts || !parts->has_authority) return "";
  return host_in_lower_case(parts->host);
}

std::string resolve_url_reference(const std::string& base, const std::string& reference) {
  // The strings go to libcurl through c_str(), which would silently cut them at a NUL.
  if (base.find('\0') != std::string::npos || reference.find('\0') != std::string::npos) {
    throw std::runtime_error("address holds a NUL character");
  }
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url) throw std::bad_alloc();
  const unsigned int flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;
  // The base must be set first, since the reference is resolved against what the handle holds:
  // base path /dmr/desc.xml and reference "control" give /dmr/control.
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), flags)) {
    throw std::runtime_error("cannot read address " + base + ": " + curl_url_strerror(rc));
  }
  // Setting a URL on a handle that holds one resolves it as a reference.
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), flags)) {
    throw std::runtime_error("cannot resolve address " + reference + ": " + curl_url_strerror(rc));
  }
  char* text = nullptr;
  if (CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &text, 0)) {
    throw std::runtime_error("cannot resolve address " + reference + ": " + curl_url_strerror(rc));
  }
  // Owned before the copy is made, so the text is freed even if building the string throws.
  std::unique_ptr<char, CurlTextDeleter> owned(text);
  return std::string(owned.get());
}

}  // namespace lumeway
