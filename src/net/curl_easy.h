// A libcurl easy handle that cleans itself up, with the host's TLS trust.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace lumeway {

// Initialises libcurl once for the process (thread-safe).
void curl_global_setup();

struct CurlEasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// The protocols a transfer (and every redirect of it) may use when only the
// web is wanted: never file:, ftp: or the others libcurl knows.
inline constexpr const char* WEB_PROTOCOLS = "http,https";

// A new handle; throws std::runtime_error when libcurl cannot make one.
CurlEasy make_curl_easy();

// Trust exactly the CA file that SSL_CERT_FILE names, when it is set and not
// empty (libcurl does not read that variable by itself).
void apply_tls_trust(CURL* handle);

// Appends one header line to a list, keeping ownership in `list`.
void append_header(CurlSlist& list, const std::string& line);

}  // namespace lumeway
