#include "net/curl_easy.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace lumeway {

void curl_global_setup() {
  // libcurl's set-up is process-wide by its own design: one flag for the
  // process, not an object of ours.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlEasy make_curl_easy() {
  curl_global_setup();
  CurlEasy handle(curl_easy_init());
  if (!handle) throw std::runtime_error("cannot create an HTTP client");
  curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
  return handle;
}

void apply_tls_trust(CURL* handle) {
  const char* file = std::getenv("SSL_CERT_FILE");
  if (file && *file) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, file);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  }
}

void append_header(CurlSlist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) throw std::bad_alloc();
  (void)list.release();
  list.reset(grown);
}

}  // namespace lumeway
