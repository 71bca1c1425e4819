// A libcurl share that lets easy handles on many threads reuse each other's
// TLS sessions and name lookups, so that a new connection to a server seen
// before resumes its session instead of making a full handshake. It also
// holds the trusted CAs, parsed once for all of them.
#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>

#include "net/ca_store.h"

namespace lumeway {

class CurlShare {
 public:
  // Throws std::runtime_error when libcurl cannot make one.
  CurlShare();
  // Every handle must have let go of the share first (CURLOPT_SHARE null).
  ~CurlShare();
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  CURLSH* get() const noexcept { return share_; }

  // The CA file SSL_CERT_FILE named when the share was made, parsed on first
  // use; null when none was named.
  CaStore* ca_store() const noexcept { return ca_store_.get(); }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) noexcept;
  static void unlock(CURL*, curl_lock_data data, void* self) noexcept;
  std::mutex& mutex_for(curl_lock_data data) noexcept;

  // One mutex per kind of shared data.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::unique_ptr<CaStore> ca_store_;
  CURLSH* share_ = nullptr;
};

}  // namespace lumeway
