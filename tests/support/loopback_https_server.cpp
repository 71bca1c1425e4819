/*
 * Makes a throwaway CA with a server certificate and answers HTTPS requests on a loopback port
 * with them. make_test_pki returns the certificates and the server key as PEM text, which the
 * server's constructor parses again. One thread then takes connections in turn: handshake, request
 * head, the caller's answer, close. Requests are stored under mutex_ for the test's thread to
 * read, and stopping_ ends the thread's loops.
 */
#include "support/loopback_https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace lumeway::test {
namespace {

// These deleters let unique_ptr free the OpenSSL objects on every way out, including when check
// throws.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The certificate's public key must be set before this call, since "hash" is computed from it.
// "keyid" is copied from the issuer, which must already carry its own key identifier.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // The certificate stores a copy, placed last by the -1, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The result has no issuer name and no signature yet; the caller adds the issuer and extensions
// first and signs last.
Cert new_cert(EVP_PKEY* key, const char* common_name, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // Versions count from zero, so 2 means X.509 v3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starts an hour in the past, so that a slightly different clock does not make the certificate
  // not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

std::string cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied out before the BIO is
  // freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted and can be loaded without a password.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Reads until the end of the request head; the body, if any, is ignored.
std::string read_head(SSL* ssl) {
  std::string head;
  char buf[4096];
  // Searches all the text each time, because the blank line may be split between two reads. The
  // size limit ends the loop for a head that never finishes; whatever has arrived is then
  // returned.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  auto end = head.find("\r\n\r\n");
  return end == std::string::npos ? head : head.substr(0, end);
}

}  // namespace

TestPki make_test_pki() {
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "Lumeway test CA", 1);
  // The CA signs itself, so issuer and subject are the same name.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // Signing comes after the names and extensions because the signature covers them; a later change
  // would make it invalid.
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

  Key server_key = new_key();
  Cert server = new_cert(server_key.get(), "localhost", 2);
  // Has to equal the CA's subject, by which a client finds the issuer.
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // Clients compare the address they called with these entries, so both the name and the IP form
  // work.
  add_extension(server.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
  check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");

  // The CA's private key is freed here, so nothing more can be signed by this CA.
  return TestPki{cert_pem(ca.get()), cert_pem(server.get()), key_pem(server_key.get())};
}

TempFile::TempFile(const std::string& contents) {
  std::string pattern = "/tmp/lumeway-test-XXXXXX";
  // mkstemp replaces the X characters in place, which is why the pattern is a modifiable string
  // and afterwards holds the real path.
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("cannot create a temporary file");
  ::close(fd);
  path_ = pattern;
  // The unnamed stream is flushed and closed at the end of this statement, so the contents are on
  // file when the constructor returns.
  std::ofstream(path_, std::ios::binary) << contents;
}

TempFile::~TempFile() { ::unlink(path_.c_str()); }

struct LoopbackHttpsServer::TlsContext {
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
};

LoopbackHttpsServer::LoopbackHttpsServer(const TestPki& pki, Answer answer)
    : tls_(std::make_unique<TlsContext>()), answer_(std::move(answer)) {
  // A client that hangs up early must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
  check(tls_->ctx != nullptr, "server context");
  Bio cert_bio(
      BIO_new_mem_buf(pki.server_cert_pem.data(), static_cast<int>(pki.server_cert_pem.size())));
  Cert cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  Bio key_bio(
      BIO_new_mem_buf(pki.server_key_pem.data(), static_cast<int>(pki.server_key_pem.size())));
  Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  check(cert && key, "server credentials");
  // The context takes its own references to certificate and key, so the local ones may be freed at
  // the end of the constructor.
  check(SSL_CTX_use_certificate(tls_->ctx.get(), cert.get()) == 1, "server certificate");
  // Loaded after the certificate, so a key that does not belong to it is refused here.
  check(SSL_CTX_use_PrivateKey(tls_->ctx.get(), key.get()) == 1, "server key");

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listen_fd_ >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname then reports.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("test server: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, when the members it uses are ready. Clients that connect sooner wait in the
  // listen queue.
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
  stopping_ = true;
  // The thread must have ended before its listening socket is closed. It sees stopping_ within
  // about 50 ms when idle.
  thread_.join();
  ::close(listen_fd_);
}

std::vector<std::string> LoopbackHttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Headers are given without line ends. The length is counted in bytes: a body of "hi" gives
// "Content-Length: 2".
std::string LoopbackHttpsServer::response(int status, const std::string& body,
                                          const std::vector<std::string>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Test\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return out + body;
}

void LoopbackHttpsServer::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The short wait lets the loop look at stopping_ regularly even when no client comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{5, 0};  // a stuck client must not hold the test forever
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    serve_one(fd);
    ::close(fd);
  }
}

void LoopbackHttpsServer::serve_one(int fd) {
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(tls_->ctx.get()));
  if (!ssl) return;
  SSL_set_fd(ssl.get(), fd);
  // A client that breaks off the handshake, for instance because it does not trust the CA, leaves
  // no entry in requests_. The error queue belongs to the thread, so it is emptied for the next
  // connection.
  if (SSL_accept(ssl.get()) != 1) {
    ERR_clear_error();
    return;
  }
  std::string head = read_head(ssl.get());
  {
    // Stored before the answer is made, so a client that has its reply finds the request listed.
    // The lock is released before answer_ runs, which may therefore call requests().
    std::lock_guard lock(mutex_);
    requests_.push_back(head);
  }
  std::string out = answer_(head);
  BIO* records = nullptr;
  // After the handshake the encrypted output is gathered in memory, so that all records of the
  // response can go to the socket together. Reading still uses the socket.
  if (one_write_) {
    records = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl.get(), records);  // the SSL owns it now
  }
  std::size_t sent = 0;
  while (sent < out.size()) {
    int n = SSL_write(ssl.get(), out.data() + sent, static_cast<int>(out.size() - sent));
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (records) {
    char* data = nullptr;
    long size = BIO_get_mem_data(records, &data);
    for (long done = 0; done < size;) {
      ssize_t n = ::send(fd, data + done, static_cast<std::size_t>(size - done), MSG_NOSIGNAL);
      if (n <= 0) break;
      done += n;
    }
    (void)BIO_reset(records);
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Holds the connection open after the response until the client acts, the server stops or ten
  // seconds pass.
  while (keep_open_ && !stopping_ && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) break;  // the client closed (or sent more)
  }
  // With one_write_ the closing notice goes into the memory BIO, so the client sees only the
  // socket close.
  SSL_shutdown(ssl.get());
  ERR_clear_error();
}

}  // namespace lumeway::test
