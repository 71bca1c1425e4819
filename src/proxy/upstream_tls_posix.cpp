#include "proxy/upstream_tls_posix.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <utility>

#include "net/ca_store.h"

namespace lumeway {
namespace {

// Every TLS 1.3 suite is sound; AES-128-GCM decrypts the most bytes per
// cycle (with AES instructions), and the whole video passes through it.
constexpr const char* TLS13_SUITES =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// OpenSSL reads ahead into a buffer this large, so that one read from the
// socket takes several records of a fast upstream.
constexpr std::size_t READ_BUFFER_BYTES = 64 * 1024;
// Sessions kept per trust, one per upstream host and port.
constexpr std::size_t MAX_SESSIONS = 64;
// Key exchange groups, offered in this order whatever the system's OpenSSL
// configuration prefers: the first gets the key share, and X25519 costs a
// tenth of P-384's time per handshake.
constexpr const char* TLS_GROUPS = "X25519:P-256:P-384:P-521";

bool is_ip_literal(const std::string& host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

struct SessionDeleter {
  void operator()(SSL_SESSION* session) const noexcept { SSL_SESSION_free(session); }
};
using UniqueSession = std::unique_ptr<SSL_SESSION, SessionDeleter>;

}  // namespace

void SslDeleter::operator()(SSL* ssl) const noexcept { SSL_free(ssl); }

// One trust: its context and the sessions made under it.
class UpstreamTlsContext {
 public:
  explicit UpstreamTlsContext(std::string ca_file) : ca_file_(std::move(ca_file)) {}
  ~UpstreamTlsContext() {
    if (ctx_) SSL_CTX_free(ctx_);
  }
  UpstreamTlsContext(const UpstreamTlsContext&) = delete;
  UpstreamTlsContext& operator=(const UpstreamTlsContext&) = delete;

  // False when the trust cannot be set up.
  bool set_up() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return false;
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_ciphersuites(ctx_, TLS13_SUITES) != 1) return false;
    if (SSL_CTX_set1_groups_list(ctx_, TLS_GROUPS) != 1) return false;
    // An upstream that closes without a TLS goodbye ends the body like one
    // that says it (HTTP frames the body; a short one is still noticed).
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_read_ahead(ctx_, 1);
    SSL_CTX_set_default_read_buffer_len(ctx_, READ_BUFFER_BYTES);
    // Sessions are kept here, by upstream, not in OpenSSL's own cache.
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_set_app_data(ctx_, this);
    SSL_CTX_sess_set_new_cb(ctx_, &UpstreamTlsContext::on_new_session);
    if (ca_file_.empty()) return SSL_CTX_set_default_verify_paths(ctx_) == 1;
    store_ = std::make_unique<CaStore>(ca_file_);
    return store_->install(ctx_);
  }

  UniqueSsl connect_state(int fd, const std::string& host, const std::string& session_key,
                          bool small_records) {
    UniqueSsl ssl(SSL_new(ctx_));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_set1_host(ssl.get(), host.c_str()) != 1) {
      return nullptr;
    }
    if (small_records &&
        SSL_set_tlsext_max_fragment_length(ssl.get(), TLSEXT_max_fragment_length_4096) != 1) {
      return nullptr;
    }
    // Names are sent for the server to pick its certificate; addresses never.
    if (!is_ip_literal(host) && SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1) {
      return nullptr;
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto found = sessions_.find(session_key);
      if (found != sessions_.end()) SSL_set_session(ssl.get(), found->second.get());
    }
    // For on_new_session, which learns only the SSL.
    SSL_set_app_data(ssl.get(), const_cast<std::string*>(&session_key));
    SSL_set_connect_state(ssl.get());
    return ssl;
  }

 private:
  // OpenSSL hands over each new session (for TLS 1.3 after the handshake,
  // with the first reads); returning 1 keeps the reference.
  static int on_new_session(SSL* ssl, SSL_SESSION* session) {
    auto* self = static_cast<UpstreamTlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    auto* key = static_cast<const std::string*>(SSL_get_app_data(ssl));
    if (!self || !key) return 0;
    std::lock_guard<std::mutex> guard(self->lock_);
    auto found = self->sessions_.find(*key);
    if (found != self->sessions_.end()) {
      found->second.reset(session);
    } else if (self->sessions_.size() < MAX_SESSIONS) {
      self->sessions_.emplace(*key, UniqueSession(session));
    } else {
      return 0;
    }
    return 1;
  }

  std::string ca_file_;
  std::unique_ptr<CaStore> store_;
  SSL_CTX* ctx_ = nullptr;
  std::mutex lock_;
  std::map<std::string, UniqueSession> sessions_;
};

UpstreamTlsContexts::UpstreamTlsContexts() = default;
UpstreamTlsContexts::~UpstreamTlsContexts() = default;

UniqueSsl UpstreamTlsContexts::connect_state(int fd, const std::string& host,
                                             const std::string& session_key,
                                             const std::string& ca_file, bool small_records) {
  UpstreamTlsContext* context = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = contexts_.find(ca_file);
    if (found == contexts_.end()) {
      auto made = std::make_unique<UpstreamTlsContext>(ca_file);
      // A trust that cannot be set up is tried again on the next connection.
      if (!made->set_up()) {
        ERR_clear_error();
        return nullptr;
      }
      found = contexts_.emplace(ca_file, std::move(made)).first;
    }
    context = found->second.get();
  }
  UniqueSsl ssl = context->connect_state(fd, host, session_key, small_records);
  if (!ssl) ERR_clear_error();
  return ssl;
}

}  // namespace lumeway
