// One outbound HTTP(S) request with a bounded body and bounded time.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace lumeway {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines
  std::string body;                  // sent when not empty, or for POST
  std::string user_agent;            // none sent when empty
  double connect_timeout = 10;       // seconds
  double read_timeout = 10;          // seconds without any byte arriving
  double total_timeout = 60;         // bound on the whole exchange
  bool follow_redirects = false;
  long max_redirects = 10;  // hops followed when follow_redirects
  bool http_only = false;   // refuse every scheme but http and https
  // Redirects never from https to plain http, nor from a server outside
  // this machine and its networks into them (net/internal_address.h).
  // Windows only (the proxy's upstream); its own clients judge elsewhere.
  bool guard_redirects = false;
  // A device on the local network: never through a proxy that the
  // environment names (http_proxy, all_proxy ...), which cannot reach it.
  bool lan_device = false;
  std::size_t max_body = 16 * 1024 * 1024;  // larger bodies are cut here
};

struct HttpResponse {
  long status = 0;
  std::string body;
  bool truncated = false;                                    // the body was cut at max_body
  std::vector<std::pair<std::string, std::string>> headers;  // of the last answer
  std::string effective_url;  // where the last answer came from, after redirects
};

// A transfer that failed before an HTTP answer came (or in the middle of it).
class HttpError : public std::runtime_error {
 public:
  enum class Kind { resolve, connect, timeout, tls, protocol, other };
  HttpError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// Performs the request; answers of any status are returned, not thrown.
HttpResponse http_request(const HttpRequest& request);

}  // namespace lumeway
