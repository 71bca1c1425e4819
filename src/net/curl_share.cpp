/*
 * Builds a libcurl share whose TLS sessions and name lookups are guarded by the object's own
 * mutexes. libcurl calls back with the object's address and the kind of data, which picks the
 * mutex. The CA store is only created here; its file is read later, at the first install.
 */
#include "net/curl_share.h"

#include <cstdlib>
#include <stdexcept>

#include "net/curl_easy.h"

namespace lumeway {

CurlShare::CurlShare() {
  const char* ca_file = std::getenv("SSL_CERT_FILE");
  if (ca_file && *ca_file) ca_store_ = std::make_unique<CaStore>(ca_file);
  curl_global_setup();
  share_ = curl_share_init();
  if (!share_) throw std::runtime_error("cannot create an HTTP client share");
  bool ok = curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, static_cast<curl_lock_function>(&lock)) ==
                CURLSHE_OK &&
            curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC,
                              static_cast<curl_unlock_function>(&unlock)) == CURLSHE_OK &&
            curl_share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
  if (!ok) {
    // A constructor that throws never gets its destructor run, so the share is freed by hand.
    curl_share_cleanup(share_);
    throw std::runtime_error("cannot set up an HTTP client share");
  }
}

CurlShare::~CurlShare() { curl_share_cleanup(share_); }

// lock and unlock both choose through here, so a pair meets the same mutex; a kind outside the
// array gets the first one.
std::mutex& CurlShare::mutex_for(curl_lock_data data) noexcept {
  auto i = static_cast<std::size_t>(data);
  return locks_[i < locks_.size() ? i : 0];
}

// Shared and exclusive access are both served exclusively.
void CurlShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) noexcept {
  static_cast<CurlShare*>(self)->mutex_for(data).lock();
}

void CurlShare::unlock(CURL*, curl_lock_data data, void* self) noexcept {
  static_cast<CurlShare*>(self)->mutex_for(data).unlock();
}

}  // namespace lumeway
