// The upstream relay on Windows: WinHTTP through the HTTP client's exchange
// (the system's TLS, the user's proxy settings, SSL_CERT_FILE trust as the
// client has it). WinHTTP keeps TLS sessions itself; there is no share.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/version.h"
#include "net/http_client.h"
#include "net/winhttp_exchange.h"
#include "proxy/proxy_upstream.h"

namespace lumeway {
namespace {

// Whole transfers of a long video may take hours; only silence ends them.
constexpr double NO_TOTAL_LIMIT_SECONDS = 86400;

bool is_success(long status) { return status >= 200 && status <= 299; }

bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

UpstreamHead head_of(const WinHttpExchange& exchange) {
  UpstreamHead head;
  head.status = static_cast<int>(exchange.status());
  bool chunked = false;
  for (const auto& [name, value] : exchange.headers()) {
    if (same_name(name, "Content-Type")) {
      keep_first_value(head.content_type, value);
    } else if (same_name(name, "Content-Length")) {
      keep_first_value(head.content_length, value);
    } else if (same_name(name, "Content-Range")) {
      keep_first_value(head.content_range, value);
    } else if (same_name(name, "Transfer-Encoding")) {
      chunked = true;
    }
  }
  if (chunked) head.content_length.clear();  // the coding, not the length, frames it
  head.content_length = valid_length(head.content_length);
  return head;
}

}  // namespace

std::shared_ptr<UpstreamShare> make_upstream_share() { return nullptr; }

UpstreamResult relay_upstream(const UpstreamRequest& request, UpstreamSink& sink) {
  HttpRequest http;
  http.method = request.head ? "HEAD" : "GET";
  http.url = request.url;
  // Ask for the file as it is: no content coding.
  http.headers.push_back("Accept-Encoding: identity");
  if (!request.range.empty()) http.headers.push_back("Range: " + request.range);
  http.user_agent = UA;
  http.connect_timeout = request.timeout;
  http.read_timeout = request.timeout;
  http.total_timeout = NO_TOTAL_LIMIT_SECONDS;
  http.follow_redirects = true;
  http.max_redirects = MAX_REDIRECTS;
  http.http_only = true;
  http.guard_redirects = true;

  std::unique_ptr<WinHttpExchange> exchange;
  try {
    exchange = std::make_unique<WinHttpExchange>(http);
  } catch (const HttpError&) {
    return {UpstreamEnd::unreachable, 0};
  }
  const UpstreamHead head = head_of(*exchange);
  if (!is_success(head.status)) return {UpstreamEnd::error_status, head.status};
  if (sink.gone()) return {UpstreamEnd::stopped, head.status};

  // As with libcurl, the head goes on with the first piece of body (or at
  // the end): an answer that fails before its first byte is no answer.
  std::string piece(PROXY_PIECE_BYTES, '\0');
  bool head_sent = false;
  for (;;) {
    std::size_t got = 0;
    if (!request.head) {
      try {
        got = exchange->read(piece.data(), piece.size());
      } catch (const HttpError&) {
        return {head_sent ? UpstreamEnd::cut_short : UpstreamEnd::unreachable, head.status};
      }
    }
    if (!head_sent) {
      if (!sink.on_head(head)) return {UpstreamEnd::stopped, head.status};
      head_sent = true;
    }
    if (got == 0) return {UpstreamEnd::complete, head.status};
    if (!sink.on_piece(std::string_view(piece.data(), got)) || sink.gone()) {
      return {UpstreamEnd::stopped, head.status};
    }
  }
}

}  // namespace lumeway
