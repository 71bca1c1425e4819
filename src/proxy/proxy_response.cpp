#include "proxy/proxy_response.h"

#include <ostream>  // status.hpp needs it and does not include it

#include <boost/beast/http/status.hpp>

#include "base/version.h"
#include "util/system_info.h"

namespace lumeway {
namespace {

namespace http = boost::beast::http;

std::string server_and_date(std::time_t now) {
  return std::string("Server: lumeway/") + APP_VERSION + "\r\nDate: " + http_date(now) + "\r\n";
}

std::string status_line(int status) {
  std::string line = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status);
  return line + "\r\n";
}

const char* explanation(int status) {
  switch (status) {
    case 400:
      return "The request could not be understood.";
    case 401:
      return "The video source asks for credentials.";
    case 403:
      return "The video source refused the request.";
    case 404:
      return "Nothing is served at this address.";
    case 410:
      return "The video is no longer available at its source.";
    case 416:
      return "The requested byte range lies outside the video.";
    case 429:
      return "The video source is receiving too many requests.";
    case 431:
      return "The request head is too large.";
    case 501:
      return "This server answers only GET and HEAD.";
    case 502:
      return "The video source could not be reached.";
    case 503:
      return "The video source is unavailable at the moment.";
    case 504:
      return "The video source did not answer in time.";
    default:
      break;
  }
  if (status >= 500) return "The video source reported a failure.";
  if (status >= 300 && status < 400) return "The video source redirected in a way not followed.";
  return "The video source refused the request.";
}

}  // namespace

std::string reason_phrase(int status) {
  if (status < 0 || status > 999) return "";
  auto known = http::int_to_status(static_cast<unsigned>(status));
  if (known == http::status::unknown) return "";
  return std::string(http::obsolete_reason(known));
}

std::string http_date(std::time_t when) {
  std::tm parts = utc_time(when);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return std::string(text, n);
}

std::string relay_head(const UpstreamHead& upstream, std::time_t now, bool closing) {
  std::string head = status_line(upstream.status) + server_and_date(now);
  if (!upstream.content_type.empty()) head += "Content-Type: " + upstream.content_type + "\r\n";
  // A 204 has no body, nor a length for one (RFC 9110, 8.6).
  if (!upstream.content_length.empty() && upstream.status != 204) {
    head += "Content-Length: " + upstream.content_length + "\r\n";
  }
  if (!upstream.content_range.empty()) {
    head += "Content-Range: " + upstream.content_range + "\r\n";
  }
  head += "Accept-Ranges: bytes\r\n";
  if (closing) head += "Connection: close\r\n";
  return head + "\r\n";
}

std::string error_response(int status, bool head_request, std::time_t now) {
  // Answers that never carry a body: a page after one would be taken for the
  // next answer on the connection.
  if ((status >= 100 && status < 200) || status == 204 || status == 304) {
    return status_line(status) + server_and_date(now) + "Connection: close\r\n\r\n";
  }
  std::string code = std::to_string(status);
  std::string reason = reason_phrase(status);
  std::string body =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + code +
      " " + reason + "</title>\n</head>\n<body>\n<h1>" + code + " " + reason + "</h1>\n<p>" +
      explanation(status) + "</p>\n</body>\n</html>\n";
  std::string out = status_line(status) + server_and_date(now) +
                    "Connection: close\r\n"
                    "Content-Type: text/html;charset=utf-8\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n";
  if (!head_request) out += body;
  return out;
}

}  // namespace lumeway
