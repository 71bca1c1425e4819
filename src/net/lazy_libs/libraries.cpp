#include "net/lazy_libs/libraries.h"

#include <openssl/opensslv.h>

#define LUMEWAY_STRINGIFY_(x) #x
#define LUMEWAY_STRINGIFY(x) LUMEWAY_STRINGIFY_(x)

namespace lumeway::net {

LazyLibrary& libcurl() {
  static LazyLibrary library("libcurl.so.4");
  return library;
}

// Built against OpenSSL 3, the libraries are named after its major version.
LazyLibrary& libssl() {
  static LazyLibrary library("libssl.so." LUMEWAY_STRINGIFY(OPENSSL_VERSION_MAJOR));
  return library;
}

LazyLibrary& libcrypto() {
  static LazyLibrary library("libcrypto.so." LUMEWAY_STRINGIFY(OPENSSL_VERSION_MAJOR));
  return library;
}

}  // namespace lumeway::net
