// Upstream transfers through libcurl, used when a proxy server is set for
// web requests.
#include "proxy/upstream_share_posix.h"

#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "base/version.h"
#include "net/curl_easy.h"
#include "net/curl_share.h"
#include "net/internal_address.h"
#include "net/posix_descriptor.h"
#include "util/ascii.h"
#include "util/deadline.h"
#include "util/url_parts.h"
#include "util/url_reference.h"

namespace lumeway {
namespace {

// Largest TLS record on the wire (TLS 1.2 allows 2048 bytes of expansion
// over 16 KiB of plain text), with its 5-byte header.
constexpr std::size_t MAX_TLS_RECORD_BYTES = 16384 + 2048 + 5;

// The sockets libcurl has open for a handle. Happy eyeballs may try more
// than one at a time; once a single one is left it is the connection's.
struct SocketTrack {
  int open = 0;
  curl_socket_t last = CURL_SOCKET_BAD;  // the newest, while it is open

  curl_socket_t connection() const { return open == 1 ? last : CURL_SOCKET_BAD; }
};

curl_socket_t open_curl_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* track = static_cast<SocketTrack*>(user);
  curl_socket_t fd = open_socket(address->family, address->socktype, address->protocol, false);
  if (fd == CURL_SOCKET_BAD) return fd;
  ++track->open;
  track->last = fd;
  return fd;
}

int close_socket(void* user, curl_socket_t fd) {
  auto* track = static_cast<SocketTrack*>(user);
  --track->open;
  if (fd == track->last) track->last = CURL_SOCKET_BAD;
  return ::close(fd);
}

struct Transfer {
  UpstreamSink& sink;
  const SocketTrack& sockets;
  UpstreamHead head{};         // of the latest answer
  bool chunked = false;        // the latest answer had a transfer coding
  bool head_complete = false;  // the latest answer's head has ended
  bool head_sent = false;      // on_head was called
  bool refused = false;        // stopped on purpose: an error status
  bool stopped = false;        // the sink said stop
  // Redirects: where the latest request went, whether the first upstream
  // was on this machine or a private network, and the latest Location.
  std::string url{};
  bool first_internal = false;
  std::string location{};
  bool redirect_blocked = false;  // a redirect that may not be followed
  std::chrono::steady_clock::time_point next_check{};
  // The final answer's head must be whole by then: libcurl's low-speed
  // limit alone lets a trickle last for ever (the body of a redirect).
  std::chrono::steady_clock::time_point head_deadline{};
  // Body read but not yet handed on, held only while the next read is
  // already waiting in the upstream socket. At most one piece.
  std::string held{};
};

// Never from https to plain http, nor from a server outside this machine
// and its networks into them. Through a proxy server only the names and
// addresses a URL holds can be judged; the proxy server resolves the rest.
// Updates `t.url` to the redirect's target when it may be followed.
bool redirect_allowed(Transfer& t) {
  std::string next;
  try {
    next = resolve_url_reference(t.url, t.location);
  } catch (const std::exception&) {
    return true;  // libcurl refuses what it cannot read; the redirect stands
  }
  auto from = split_url(t.url);
  auto to = split_url(next);
  if (!from || !to) return true;
  if (equals_ignoring_ascii_case(from->scheme, "https") &&
      !equals_ignoring_ascii_case(to->scheme, "https")) {
    return false;
  }
  if (!t.first_internal && is_internal_host(to->host)) return false;
  t.url = std::move(next);
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new answer: after a redirect, or the final one after a 1xx.
    t->head = UpstreamHead{};
    t->head.status = parse_status_line(line);
    t->chunked = false;
    t->head_complete = false;
    t->location.clear();
    return n;
  }
  line = trim_ascii_space(line);
  if (line.empty()) {
    t->head_complete = t->head.status >= 200;
    if (t->head.status >= 300 && t->head.status <= 399 && !t->location.empty() &&
        !redirect_allowed(*t)) {
      t->redirect_blocked = true;
      return 0;  // libcurl stops before following it
    }
    if (t->chunked) t->head.content_length.clear();  // the coding, not the length, frames it
    t->head.content_length = valid_length(t->head.content_length);
    return n;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = trim_ascii_space(line.substr(0, colon));
  std::string_view value = trim_ascii_space(line.substr(colon + 1));
  if (equals_ignoring_ascii_case(name, "Content-Type"))
    keep_first_value(t->head.content_type, value);
  else if (equals_ignoring_ascii_case(name, "Content-Length"))
    keep_first_value(t->head.content_length, value);
  else if (equals_ignoring_ascii_case(name, "Content-Range"))
    keep_first_value(t->head.content_range, value);
  else if (equals_ignoring_ascii_case(name, "Transfer-Encoding"))
    t->chunked = true;
  else if (equals_ignoring_ascii_case(name, "Location") && t->location.empty())
    t->location = std::string(value);
  return n;
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// True when the upstream socket already holds enough bytes for libcurl's
// next read to hand on at least one more whole TLS record (or as many
// plain bytes) without waiting on the network.
bool next_read_waiting(const Transfer& t) {
  curl_socket_t fd = t.sockets.connection();
  if (fd == CURL_SOCKET_BAD) return false;
  int waiting = 0;
  return ::ioctl(fd, FIONREAD, &waiting) == 0 &&
         static_cast<std::size_t>(waiting) >= MAX_TLS_RECORD_BYTES;
}

bool hand_on(Transfer& t, std::string_view piece) {
  if (t.sink.on_piece(piece)) return true;
  t.stopped = true;
  return false;
}

bool flush_held(Transfer& t) {
  if (t.held.empty()) return true;
  bool ok = hand_on(t, t.held);
  t.held.clear();
  return ok;
}

// libcurl hands over what each read gave: up to its buffer with plain HTTP,
// but one TLS record (16 KiB at most) at a time over HTTPS. Each piece
// written to the device costs a system call that also runs the device's
// TCP path, so small reads that follow each other without a wait are joined
// into pieces of up to PROXY_PIECE_BYTES; a piece never waits on the network.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (!t->head_sent) {
    if (!t->head_complete || !is_success(t->head.status)) {
      t->refused = true;  // an error answer's body is never relayed
      return 0;
    }
    if (!t->sink.on_head(t->head)) {
      t->stopped = true;
      return 0;
    }
    t->head_sent = true;
  }
  for (std::size_t at = 0; at < n; at += PROXY_PIECE_BYTES) {
    std::string_view read(data + at, std::min(PROXY_PIECE_BYTES, n - at));
    if (t->held.size() + read.size() > PROXY_PIECE_BYTES && !flush_held(*t)) return 0;
    if (t->held.empty() && read.size() >= JOIN_BELOW_BYTES) {
      if (!hand_on(*t, read)) return 0;  // large enough as it is: no copy
      continue;
    }
    t->held.append(read);
    if (t->held.size() == PROXY_PIECE_BYTES && !flush_held(*t)) return 0;
  }
  if (!t->held.empty() && !next_read_waiting(*t) && !flush_held(*t)) return 0;
  return n;
}

// True until the head of the answer to relay is whole: a redirect that
// libcurl follows is not that answer.
bool awaiting_final_head(const Transfer& t) {
  if (t.head_sent) return false;
  if (!t.head_complete) return true;
  return t.head.status >= 300 && t.head.status <= 399 && !t.location.empty();
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  auto now = std::chrono::steady_clock::now();
  if (now >= t->head_deadline && awaiting_final_head(*t)) return 1;
  if (now < t->next_check) return 0;
  t->next_check = now + GONE_CHECK_INTERVAL;
  if (t->sink.gone()) {
    t->stopped = true;
    return 1;
  }
  return 0;
}

// Failures of a redirect that was not followed: the 3xx answer stands.
bool redirect_refused(CURLcode rc) {
  return rc == CURLE_OK || rc == CURLE_TOO_MANY_REDIRECTS || rc == CURLE_UNSUPPORTED_PROTOCOL;
}

CURLcode install_ca_store(CURL*, void* ssl_ctx, void* store) {
  return static_cast<CaStore*>(store)->install(static_cast<SSL_CTX*>(ssl_ctx))
             ? CURLE_OK
             : CURLE_SSL_CACERT_BADFILE;
}

// libcurl makes a new OpenSSL context for every connection and loads the CA
// file into it (once per handle, and so per connection thread); the share's
// store, parsed once for the process, is given to each context instead.
// Only while SSL_CERT_FILE still names the file the store was made from:
// libcurl then keeps the sessions of either trust apart, as it matches them
// by their CA file.
// The context handed to the callback is OpenSSL's only when libcurl's one TLS
// library is OpenSSL (wolfSSL and mbedTLS pass their own).
bool tls_is_openssl() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info && info->ssl_version && std::string_view(info->ssl_version).starts_with("OpenSSL/");
}

void apply_trust(CURL* h, CurlShare* share) {
  const char* file = std::getenv("SSL_CERT_FILE");
  CaStore* store = share ? share->ca_store() : nullptr;
  if (store && file && store->path() == file && tls_is_openssl() &&
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, install_ca_store) == CURLE_OK) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, store);
    curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    return;
  }
  apply_tls_trust(h);
}

void configure(CURL* h, const UpstreamRequest& request, CurlShare* share, const curl_slist* headers,
               Transfer& transfer, SocketTrack& sockets) {
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, WEB_PROTOCOLS);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, WEB_PROTOCOLS);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (request.head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  // Redirects keep the method (curl changes it only for POST) and headers.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(MAX_REDIRECTS));
  curl_easy_setopt(h, CURLOPT_USERAGENT, UA);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // The bytes of the file itself, so that lengths and ranges hold.
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  apply_trust(h, share);
  // Every TLS 1.3 suite is sound; AES-128-GCM decrypts the most bytes per
  // cycle (with AES instructions), and the whole video passes through it.
  curl_easy_setopt(h, CURLOPT_TLS13_CIPHERS,
                   "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  // X25519 first, whatever the system's configuration prefers: the cheapest
  // key exchange, and the one browsers lead with.
  curl_easy_setopt(h, CURLOPT_SSL_EC_CURVES, "X25519:P-256:P-384:P-521");
  // A connection of its own, closed after the answer.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  long seconds = std::max(1L, static_cast<long>(std::ceil(request.timeout)));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout * 1000));
  // No byte for `timeout` seconds ends the transfer; a long one is fine.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, seconds);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(PROXY_PIECE_BYTES));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_curl_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &sockets);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &sockets);
}

// The calling thread's libcurl handle, reset for a new transfer. Connection
// threads serve one device request after another; keeping the handle saves
// setting one up (and its internal event loop) for every request. Its
// connection is never kept (CURLOPT_FORBID_REUSE).
struct ThreadCurl {
  SocketTrack sockets;  // declared first: it outlives the handle that closes sockets
  CurlEasy easy;
};

ThreadCurl& thread_curl() {
  thread_local ThreadCurl curl;
  if (!curl.easy) {
    curl.easy = make_curl_easy();
  } else {
    curl_easy_reset(curl.easy.get());
    curl_easy_setopt(curl.easy.get(), CURLOPT_NOSIGNAL, 1L);
  }
  return curl;
}

// Attaches a share to a handle for one transfer. The handle outlives the
// transfer (it is the thread's), the share may not, so it is let go after.
class ShareAttachment {
 public:
  ShareAttachment(CURL* easy, CurlShare* share) : easy_(easy) {
    if (share) attached_ = curl_easy_setopt(easy, CURLOPT_SHARE, share->get()) == CURLE_OK;
  }
  ~ShareAttachment() {
    if (attached_) curl_easy_setopt(easy_, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
  }
  ShareAttachment(const ShareAttachment&) = delete;
  ShareAttachment& operator=(const ShareAttachment&) = delete;

 private:
  CURL* easy_;
  bool attached_ = false;
};

}  // namespace

UpstreamResult relay_through_curl(const UpstreamRequest& request, UpstreamSink& sink,
                                  CurlShare* share) {
  ThreadCurl& thread = thread_curl();
  CURL* easy = thread.easy.get();
  CurlSlist headers;
  // Ask for the file as it is: no content coding.
  append_header(headers, "Accept-Encoding: identity");
  if (!request.range.empty()) append_header(headers, "Range: " + request.range);
  Transfer t{sink, thread.sockets};
  t.head_deadline = deadline_in(request.timeout);
  t.url = request.url;
  if (auto parts = split_url(request.url)) t.first_internal = is_internal_host(parts->host);
  t.held.reserve(PROXY_PIECE_BYTES);
  configure(easy, request, share, headers.get(), t, thread.sockets);
  CURLcode rc;
  {
    ShareAttachment attached(easy, share);
    rc = curl_easy_perform(easy);
  }
  // Whatever came before the end (or a failure) still goes to the device.
  if (!t.stopped) flush_held(t);

  int status = t.head.status;
  if (t.stopped) return {UpstreamEnd::stopped, status};
  if (t.head_sent) return {rc == CURLE_OK ? UpstreamEnd::complete : UpstreamEnd::cut_short, status};
  if (t.refused || t.redirect_blocked) return {UpstreamEnd::error_status, status};
  if (!t.head_complete) return {UpstreamEnd::unreachable, status};
  if (is_success(status)) {
    if (rc != CURLE_OK) return {UpstreamEnd::unreachable, status};
    if (!sink.on_head(t.head)) return {UpstreamEnd::stopped, status};
    return {UpstreamEnd::complete, status};
  }
  // A 3xx whose redirect failed on the way is a failure to reach the video.
  if (status >= 300 && status <= 399 && !redirect_refused(rc)) {
    return {UpstreamEnd::unreachable, status};
  }
  return {UpstreamEnd::error_status, status};
}

}  // namespace lumeway
