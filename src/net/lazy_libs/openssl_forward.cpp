// The OpenSSL functions the host uses (the Cast TLS channel, the proxy's
// upstream connections and random bytes), each loading its library on the
// first call. libcurl, once loaded, uses the same copy of OpenSSL.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "net/lazy_libs/libraries.h"

extern "C" {

// libssl

const SSL_METHOD* TLS_client_method(void) {
  // As in each function below, `real` is a static local: the first call finds the symbol,
  // concurrent first calls wait for it, and later ones go straight through the pointer. The lookup
  // uses the opened library's handle, so it yields the library's function and not this one of the
  // same name, which would call itself forever. If the library or symbol is missing,
  // std::runtime_error leaves here with nothing forwarded; a later call repeats the lookup, but a
  // library that failed to open stays failed.
  LUMEWAY_REAL(libssl, TLS_client_method);
  return real();
}

SSL_CTX* SSL_CTX_new(const SSL_METHOD* method) {
  LUMEWAY_REAL(libssl, SSL_CTX_new);
  return real(method);
}

void SSL_CTX_free(SSL_CTX* ctx) {
  // Drops one reference; each live SSL made from the context holds another, so the context can
  // outlast this call.
  LUMEWAY_REAL(libssl, SSL_CTX_free);
  real(ctx);
}

uint64_t SSL_CTX_set_options(SSL_CTX* ctx, uint64_t options) {
  // The bits are added to those already set, and the result is the whole new mask.
  LUMEWAY_REAL(libssl, SSL_CTX_set_options);
  return real(ctx, options);
}

void SSL_CTX_set_verify(SSL_CTX* ctx, int mode, SSL_verify_cb callback) {
  LUMEWAY_REAL(libssl, SSL_CTX_set_verify);
  real(ctx, mode, callback);
}

void SSL_CTX_set1_cert_store(SSL_CTX* ctx, X509_STORE* store) {
  // The context takes its own reference, so the caller must still release its own with
  // X509_STORE_free.
  LUMEWAY_REAL(libssl, SSL_CTX_set1_cert_store);
  real(ctx, store);
}

SSL* SSL_new(SSL_CTX* ctx) {
  LUMEWAY_REAL(libssl, SSL_new);
  return real(ctx);
}

void SSL_free(SSL* ssl) {
  LUMEWAY_REAL(libssl, SSL_free);
  real(ssl);
}

void SSL_set_bio(SSL* ssl, BIO* rbio, BIO* wbio) {
  // The SSL takes over both BIOs and SSL_free releases them; the same BIO passed twice uses up a
  // single reference.
  LUMEWAY_REAL(libssl, SSL_set_bio);
  real(ssl, rbio, wbio);
}

void SSL_set_connect_state(SSL* ssl) {
  LUMEWAY_REAL(libssl, SSL_set_connect_state);
  real(ssl);
}

int SSL_connect(SSL* ssl) {
  LUMEWAY_REAL(libssl, SSL_connect);
  return real(ssl);
}

int SSL_read(SSL* ssl, void* buf, int num) {
  LUMEWAY_REAL(libssl, SSL_read);
  return real(ssl, buf, num);
}

int SSL_write(SSL* ssl, const void* buf, int num) {
  LUMEWAY_REAL(libssl, SSL_write);
  return real(ssl, buf, num);
}

int SSL_get_error(const SSL* ssl, int ret_code) {
  // `ret_code` must come from the call just made on this SSL, in the same thread. The thread's
  // error queue is consulted too, so a stale entry can make a mere retry look like a failure;
  // ERR_clear_error before the operation prevents that.
  LUMEWAY_REAL(libssl, SSL_get_error);
  return real(ssl, ret_code);
}

long SSL_CTX_ctrl(SSL_CTX* ctx, int command, long larg, void* parg) {
  // Setters such as SSL_CTX_set_min_proto_version are macros over this function, so callers can
  // need it without naming it.
  LUMEWAY_REAL(libssl, SSL_CTX_ctrl);
  return real(ctx, command, larg, parg);
}

int SSL_CTX_set_ciphersuites(SSL_CTX* ctx, const char* suites) {
  // Covers the TLS 1.3 suites only; older versions take theirs from a separate cipher list.
  LUMEWAY_REAL(libssl, SSL_CTX_set_ciphersuites);
  return real(ctx, suites);
}

int SSL_set_tlsext_max_fragment_length(SSL* ssl, uint8_t mode) {
  LUMEWAY_REAL(libssl, SSL_set_tlsext_max_fragment_length);
  return real(ssl, mode);
}

long SSL_get_verify_result(const SSL* ssl) {
  // Also X509_V_OK when the peer sent no certificate, so this result alone does not prove that one
  // was checked.
  LUMEWAY_REAL(libssl, SSL_get_verify_result);
  return real(ssl);
}

void SSL_CTX_set_default_read_buffer_len(SSL_CTX* ctx, size_t length) {
  LUMEWAY_REAL(libssl, SSL_CTX_set_default_read_buffer_len);
  real(ctx, length);
}

int SSL_CTX_set_ex_data(SSL_CTX* ctx, int index, void* data) {
  LUMEWAY_REAL(libssl, SSL_CTX_set_ex_data);
  return real(ctx, index, data);
}

void* SSL_CTX_get_ex_data(const SSL_CTX* ctx, int index) {
  LUMEWAY_REAL(libssl, SSL_CTX_get_ex_data);
  return real(ctx, index);
}

void SSL_CTX_sess_set_new_cb(SSL_CTX* ctx, int (*callback)(SSL*, SSL_SESSION*)) {
  // A callback that returns 1 keeps the session and must later pass it to SSL_SESSION_free; on 0
  // the library drops that reference.
  LUMEWAY_REAL(libssl, SSL_CTX_sess_set_new_cb);
  real(ctx, callback);
}

int SSL_CTX_set_default_verify_paths(SSL_CTX* ctx) {
  LUMEWAY_REAL(libssl, SSL_CTX_set_default_verify_paths);
  return real(ctx);
}

long SSL_ctrl(SSL* ssl, int command, long larg, void* parg) {
  // SSL_set_tlsext_host_name, which sets the server name sent in the handshake, is a macro over
  // this.
  LUMEWAY_REAL(libssl, SSL_ctrl);
  return real(ssl, command, larg, parg);
}

int SSL_set_fd(SSL* ssl, int fd) {
  // The socket BIO made here does not close `fd`, which stays the caller's to close.
  LUMEWAY_REAL(libssl, SSL_set_fd);
  return real(ssl, fd);
}

int SSL_set1_host(SSL* ssl, const char* host) {
  // Has to precede the handshake, as the name is compared while the certificate is verified.
  LUMEWAY_REAL(libssl, SSL_set1_host);
  return real(ssl, host);
}

int SSL_set_session(SSL* ssl, SSL_SESSION* session) {
  // The SSL adds its own reference; the caller's still needs SSL_SESSION_free.
  LUMEWAY_REAL(libssl, SSL_set_session);
  return real(ssl, session);
}

void SSL_SESSION_free(SSL_SESSION* session) {
  LUMEWAY_REAL(libssl, SSL_SESSION_free);
  real(session);
}

int SSL_set_ex_data(SSL* ssl, int index, void* data) {
  LUMEWAY_REAL(libssl, SSL_set_ex_data);
  return real(ssl, index, data);
}

void* SSL_get_ex_data(const SSL* ssl, int index) {
  LUMEWAY_REAL(libssl, SSL_get_ex_data);
  return real(ssl, index);
}

SSL_CTX* SSL_get_SSL_CTX(const SSL* ssl) {
  // A borrowed pointer: no reference is added, so the caller must not free it.
  LUMEWAY_REAL(libssl, SSL_get_SSL_CTX);
  return real(ssl);
}

void SSL_set_shutdown(SSL* ssl, int mode) {
  LUMEWAY_REAL(libssl, SSL_set_shutdown);
  real(ssl, mode);
}

int SSL_read_ex(SSL* ssl, void* buffer, size_t size, size_t* read) {
  // The result is only 1 or 0 and the byte count arrives through `read`, whereas SSL_read returns
  // both in one int.
  LUMEWAY_REAL(libssl, SSL_read_ex);
  return real(ssl, buffer, size, read);
}

int SSL_peek_ex(SSL* ssl, void* buffer, size_t size, size_t* read) {
  LUMEWAY_REAL(libssl, SSL_peek_ex);
  return real(ssl, buffer, size, read);
}

int SSL_has_pending(const SSL* ssl) {
  // Can be 1 for buffered bytes that hold no application data, so a read may still yield nothing.
  LUMEWAY_REAL(libssl, SSL_has_pending);
  return real(ssl);
}

int SSL_write_ex(SSL* ssl, const void* buffer, size_t size, size_t* written) {
  LUMEWAY_REAL(libssl, SSL_write_ex);
  return real(ssl, buffer, size, written);
}

// libcrypto

BIO_METHOD* BIO_meth_new(int type, const char* name) {
  // From here on lookups go through libcrypto's own handle, so a caller that needs only these
  // functions does not open libssl.
  LUMEWAY_REAL(libcrypto, BIO_meth_new);
  return real(type, name);
}

int BIO_meth_set_create(BIO_METHOD* method, int (*create)(BIO*)) {
  LUMEWAY_REAL(libcrypto, BIO_meth_set_create);
  return real(method, create);
}

int BIO_meth_set_ctrl(BIO_METHOD* method, long (*ctrl)(BIO*, int, long, void*)) {
  LUMEWAY_REAL(libcrypto, BIO_meth_set_ctrl);
  return real(method, ctrl);
}

int BIO_meth_set_puts(BIO_METHOD* method, int (*puts)(BIO*, const char*)) {
  LUMEWAY_REAL(libcrypto, BIO_meth_set_puts);
  return real(method, puts);
}

int BIO_meth_set_read(BIO_METHOD* method, int (*read)(BIO*, char*, int)) {
  LUMEWAY_REAL(libcrypto, BIO_meth_set_read);
  return real(method, read);
}

int BIO_meth_set_write(BIO_METHOD* method, int (*write)(BIO*, const char*, int)) {
  LUMEWAY_REAL(libcrypto, BIO_meth_set_write);
  return real(method, write);
}

int BIO_get_new_index(void) {
  LUMEWAY_REAL(libcrypto, BIO_get_new_index);
  return real();
}

BIO* BIO_new(const BIO_METHOD* method) {
  LUMEWAY_REAL(libcrypto, BIO_new);
  return real(method);
}

int BIO_free(BIO* bio) {
  LUMEWAY_REAL(libcrypto, BIO_free);
  return real(bio);
}

void* BIO_get_data(BIO* bio) {
  LUMEWAY_REAL(libcrypto, BIO_get_data);
  return real(bio);
}

void BIO_set_data(BIO* bio, void* data) {
  LUMEWAY_REAL(libcrypto, BIO_set_data);
  real(bio, data);
}

void BIO_set_init(BIO* bio, int init) {
  // Reads and writes on a BIO fail until `init` is non-zero, so a custom method has to set it.
  LUMEWAY_REAL(libcrypto, BIO_set_init);
  real(bio, init);
}

void BIO_set_flags(BIO* bio, int flags) {
  // BIO_set_retry_read and its write counterpart are macros over this; the flags tell
  // SSL_get_error to report a retry.
  LUMEWAY_REAL(libcrypto, BIO_set_flags);
  real(bio, flags);
}

void BIO_clear_flags(BIO* bio, int flags) {
  LUMEWAY_REAL(libcrypto, BIO_clear_flags);
  real(bio, flags);
}

void ERR_clear_error(void) {
  LUMEWAY_REAL(libcrypto, ERR_clear_error);
  real();
}

unsigned long ERR_get_error(void) {
  // Removes the oldest entry of the calling thread's queue; 0 means the queue is empty.
  LUMEWAY_REAL(libcrypto, ERR_get_error);
  return real();
}

void ERR_error_string_n(unsigned long error, char* buf, size_t len) {
  LUMEWAY_REAL(libcrypto, ERR_error_string_n);
  real(error, buf, len);
}

int RAND_bytes(unsigned char* buf, int num) {
  // Only a result of 1 means `buf` holds usable random bytes.
  LUMEWAY_REAL(libcrypto, RAND_bytes);
  return real(buf, num);
}

X509_STORE* X509_STORE_new(void) {
  LUMEWAY_REAL(libcrypto, X509_STORE_new);
  return real();
}

void X509_STORE_free(X509_STORE* store) {
  LUMEWAY_REAL(libcrypto, X509_STORE_free);
  real(store);
}

int X509_STORE_load_file(X509_STORE* store, const char* file) {
  LUMEWAY_REAL(libcrypto, X509_STORE_load_file);
  return real(store, file);
}

int X509_STORE_set_flags(X509_STORE* store, unsigned long flags) {
  LUMEWAY_REAL(libcrypto, X509_STORE_set_flags);
  return real(store, flags);
}

}  // extern "C"
