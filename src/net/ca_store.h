// A CA file parsed once into an OpenSSL certificate store that every TLS
// connection of a process can verify against, so that no connection parses
// the file again.
#pragma once

#include <mutex>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_store_st X509_STORE;

namespace lumeway {

class CaStore {
 public:
  // Nothing is read until the first install().
  explicit CaStore(std::string path);
  ~CaStore();
  CaStore(const CaStore&) = delete;
  CaStore& operator=(const CaStore&) = delete;

  const std::string& path() const noexcept { return path_; }

  // Makes `ctx` trust exactly the file's certificates. False when the file
  // cannot be read or holds no certificate: the connection must then fail.
  // Safe from many threads at once.
  bool install(SSL_CTX* ctx);

 private:
  std::string path_;
  std::once_flag loaded_;
  X509_STORE* store_ = nullptr;  // null when loading failed
};

}  // namespace lumeway
