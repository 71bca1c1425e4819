#include "renderers/dlna_url.h"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>

#include "util/ascii.h"

namespace lumeway {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
  void operator()(char* text) const noexcept { curl_free(text); }
};

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

}  // namespace

std::string url_host(std::string_view url) {
  // Skip "scheme:" when the text starts with one.
  std::size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      ((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z'))) {
    bool scheme = true;
    for (std::size_t i = 0; i < colon; ++i) scheme = scheme && is_scheme_char(url[i]);
    if (scheme) url.remove_prefix(colon + 1);
  }
  if (!url.starts_with("//")) return "";
  url.remove_prefix(2);
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  std::size_t open = authority.find('[');
  if (open != std::string_view::npos) {
    std::string_view bracketed = authority.substr(open + 1);
    host = bracketed.substr(0, bracketed.find(']'));
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  // An IPv6 zone keeps its own letter case.
  std::size_t percent = host.find('%');
  std::string result(host.substr(0, percent));
  result = ascii_lower(result);
  if (percent != std::string_view::npos) result += host.substr(percent);
  return result;
}

std::string resolve_url_reference(const std::string& base, const std::string& reference) {
  if (base.find('\0') != std::string::npos || reference.find('\0') != std::string::npos) {
    throw std::runtime_error("address holds a NUL character");
  }
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url) throw std::bad_alloc();
  const unsigned int flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;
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
  std::unique_ptr<char, CurlTextDeleter> owned(text);
  return std::string(owned.get());
}

}  // namespace lumeway
