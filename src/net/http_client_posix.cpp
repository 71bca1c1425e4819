/*
 * Runs one blocking request on a fresh libcurl handle and gathers the answer through two
 * callbacks. http_request turns the request into options, then curl_easy_perform calls on_header
 * and on_body, which write into the same response object on its stack. Status and final address
 * are read from the handle afterwards. A failed transfer becomes an HttpError, except one that
 * on_body stopped itself because the body was full.
 */
#include "net/http_client.h"

#include <algorithm>

#include "net/curl_easy.h"

namespace lumeway {
namespace {

struct Sink {
  HttpResponse* response;
  std::size_t max_body;
};

// With max_body 10 and 8 bytes held, a chunk of 5 leaves room for 2: those are kept, truncated is
// set and 0 is returned, which libcurl reports as CURLE_WRITE_ERROR. A body of exactly max_body
// bytes is not truncated.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  std::size_t room = sink->max_body - std::min(sink->max_body, sink->response->body.size());
  if (n > room) {
    sink->response->body.append(data, room);
    sink->response->truncated = true;
    return 0;  // stop the transfer: we have all we will read
  }
  sink->response->body.append(data, n);
  return n;
}

// Called once per header line. It returns the full length even for lines it drops, since any other
// count would make libcurl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* response = static_cast<HttpResponse*>(user);
  std::size_t n = size * count;
  std::string line(data, n);
  if (line.starts_with("HTTP/")) {
    response->headers.clear();  // a new answer (after a redirect or 100)
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string::npos) return n;
  std::string name = line.substr(0, colon);
  std::string value = line.substr(colon + 1);
  // Optional white space around the value, and the line's own CR LF; not
  // isspace, whose answer depends on the locale.
  auto trim = [](std::string& s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.back())) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && blank(s[i])) ++i;
    s.erase(0, i);
  };
  trim(value);
  // Bounds what a server can make us store; later headers are ignored and the transfer goes on.
  if (response->headers.size() < 200) response->headers.emplace_back(name, value);
  return n;
}

HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError::Kind::resolve;
    case CURLE_COULDNT_CONNECT:
      return HttpError::Kind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return HttpError::Kind::tls;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
      return HttpError::Kind::protocol;
    default:
      return HttpError::Kind::other;
  }
}

}  // namespace

HttpResponse http_request(const HttpRequest& request) {
  CurlEasy easy = make_curl_easy();
  CURL* h = easy.get();
  HttpResponse response;
  Sink sink{&response, request.max_body};
  char error_text[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  if (request.http_only) {
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, WEB_PROTOCOLS);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, WEB_PROTOCOLS);
  }
  apply_tls_trust(h);
  // An empty proxy overrides every proxy variable of the environment.
  if (request.lan_device) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (request.method == "HEAD") {
    // Also tells libcurl not to wait for a body, whatever length the answer declares.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so request.body must stay unchanged until the
    // transfer ends. The explicit size lets a body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    // This replaces only the method's name; it is the POSTFIELDS option below that makes libcurl
    // send a body.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  }
  CurlSlist headers;
  for (const auto& line : request.headers) append_header(headers, line);
  // A header without a value removes libcurl's own: otherwise it may send "Expect: 100-continue"
  // and hold the body back, waiting for the server's consent.
  if (request.method == "POST") append_header(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (!request.user_agent.empty())
    curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout * 1000));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout * 1000));
  // No byte for read_timeout seconds ends the transfer.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // libcurl counts whole seconds here, so fractions round up: 2.2 gives 3, while 10 stays 10. The
  // minimum of 1 matters because 0 would switch the check off.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>(request.read_timeout + 0.999)));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);

  CURLcode rc = curl_easy_perform(h);
  // A write error counts as success only when on_body caused it by reaching the limit; the
  // shortened body is then returned.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && response.truncated)) {
    std::string text = error_text[0] ? error_text : curl_easy_strerror(rc);
    throw HttpError(kind_of(rc), text);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  char* effective = nullptr;
  // The string belongs to the handle, so it is copied before the handle is cleaned up on return.
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    response.effective_url = effective;
  }
  return response;
}

}  // namespace lumeway
