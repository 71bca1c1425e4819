// The TLS side of the proxy's own upstream connections: one OpenSSL client
// context per trust (the CA file SSL_CERT_FILE names, or the system's
// store), kept for the life of the proxy with the sessions it made, so that a
// connection to an upstream seen before resumes its session and no
// connection builds a context of its own.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

typedef struct ssl_st SSL;

namespace lumeway {

class UpstreamTlsContext;

// Owns an SSL object; freeing it also lets go of its context reference.
struct SslDeleter {
  void operator()(SSL* ssl) const noexcept;
};
using UniqueSsl = std::unique_ptr<SSL, SslDeleter>;

class UpstreamTlsContexts {
 public:
  UpstreamTlsContexts();
  ~UpstreamTlsContexts();
  UpstreamTlsContexts(const UpstreamTlsContexts&) = delete;
  UpstreamTlsContexts& operator=(const UpstreamTlsContexts&) = delete;

  // A client connection on `fd` to `host` (a name or an IP literal),
  // verifying the peer against `ca_file` ("" = the system's store) and the
  // host name, resuming the last session made under that trust with the
  // upstream `session_key` names (its host and port). `session_key` must
  // outlive the connection. `small_records` asks the server for records of
  // at most 4 KB (servers may ignore it). Null when no context can be made
  // for that trust (a CA file that cannot be read): the connection must then
  // fail.
  UniqueSsl connect_state(int fd, const std::string& host, const std::string& session_key,
                          const std::string& ca_file, bool small_records);

 private:
  std::mutex lock_;
  // Few trusts are ever seen; each keeps its own sessions.
  std::map<std::string, std::unique_ptr<UpstreamTlsContext>> contexts_;
};

}  // namespace lumeway
