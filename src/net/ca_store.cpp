#include "net/ca_store.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <utility>

namespace lumeway {

CaStore::CaStore(std::string path) : path_(std::move(path)) {}

CaStore::~CaStore() {
  if (store_) X509_STORE_free(store_);
}

bool CaStore::install(SSL_CTX* ctx) {
  std::call_once(loaded_, [this] {
    X509_STORE* store = X509_STORE_new();
    if (!store) return;
    // As libcurl sets up its own stores: an intermediate in the file is an
    // anchor too.
    if (X509_STORE_load_file(store, path_.c_str()) != 1 ||
        X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST) != 1) {
      X509_STORE_free(store);
      ERR_clear_error();  // not left for the thread's next TLS call to find
      return;
    }
    store_ = store;
  });
  if (!store_) return false;
  SSL_CTX_set1_cert_store(ctx, store_);  // the context takes a reference of its own
  return true;
}

}  // namespace lumeway
