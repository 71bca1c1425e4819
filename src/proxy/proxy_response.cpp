/*
 * Builds as text what goes to the device ahead of a relayed body, and whole error answers.
 * device_head adapts the upstream's fields and yields the same type that relay_head writes out,
 * where an empty field means no header line. relay_head and error_response share the helpers for
 * the status line and for the Server and Date lines. Lengths stay text and become numbers only to
 * be compared or returned, after a check of their digits and size. No state is kept between calls,
 * and the time comes in as an argument.
 */
#include "proxy/proxy_response.h"

#include <cctype>
#include <ostream>  // status.hpp needs it and does not include it
#include <string_view>

#include <boost/beast/http/status.hpp>

#include "base/dlna_features.h"
#include "base/version.h"
#include "util/system_info.h"

namespace lumeway {
namespace {

namespace http = boost::beast::http;

std::string server_and_date(std::time_t now) {
  return std::string("Server: lumeway/") + APP_VERSION + "\r\nDate: " + http_date(now) + "\r\n";
}

std::string status_line(int status) {
  // The space after the code stays even when the phrase is empty, as HTTP/1.1 requires: 299 gives
  // "HTTP/1.1 299 ".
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
  // Codes without a text of their own go by their class: 500 is a failure, 302 a redirect, and the
  // rest, such as 451, count as a refusal.
  if (status >= 500) return "The video source reported a failure.";
  if (status >= 300 && status < 400) return "The video source redirected in a way not followed.";
  return "The video source refused the request.";
}

// The media type without parameters, in lower case.
std::string bare_media_type(std::string_view type) {
  // Without a ';' find gives npos and substr keeps the whole text. "Video/MP4 ; x=1" ends as
  // "video/mp4".
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  std::string out(type);
  // tolower is undefined for negative values, which a plain char above 127 may have; hence the
  // cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool says_nothing_of_the_type(std::string_view type) {
  const std::string bare = bare_media_type(type);
  return bare.empty() || bare == "application/octet-stream" || bare == "binary/octet-stream";
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A length of up to 18 digits (no overflow); nullopt for anything else.
std::optional<long long> length_value(std::string_view text) {
  // Any 18 digits fit a long long, while 19 may not, and stoll would then throw.
  if (!all_digits(text) || text.size() > 18) return std::nullopt;
  return std::stoll(std::string(text));
}

// The length of the file when `range` ("bytes 0-<last>/<total>") covers all
// of it; "" otherwise.
std::string whole_file_length(std::string_view range) {
  constexpr std::string_view lead = "bytes 0-";
  if (!range.starts_with(lead)) return "";
  range.remove_prefix(lead.size());
  std::size_t slash = range.find('/');
  if (slash == std::string_view::npos) return "";
  std::string_view last = range.substr(0, slash), total = range.substr(slash + 1);
  if (!all_digits(last) || !all_digits(total) || total.size() > 18 || last.size() > 18) return "";
  // Positions count from 0, so the last one is the length less one: "bytes 0-999/1000" gives
  // "1000", while "bytes 0-499/1000" gives "".
  if (std::stoll(std::string(last)) + 1 != std::stoll(std::string(total))) return "";
  return std::string(total);
}

}  // namespace

UpstreamHead device_head(UpstreamHead upstream, bool ranged) {
  if (says_nothing_of_the_type(upstream.content_type)) upstream.content_type = "video/mp4";
  if (!ranged && upstream.status == 206) {
    // A 206 for just a part yields "" and passes through as it is, since calling it a 200 would
    // present the part as the whole file.
    std::string whole = whole_file_length(upstream.content_range);
    if (!whole.empty()) {
      upstream.status = 200;
      upstream.content_length = whole;
      // relay_head writes any range that is not empty, and a 200 for the whole file must not carry
      // one.
      upstream.content_range.clear();
    }
  }
  return upstream;
}

std::optional<long long> file_length(const UpstreamHead& head) {
  if (head.status == 200) return length_value(head.content_length);
  if (head.status != 206) return std::nullopt;
  std::string_view range = head.content_range;
  // The part may start anywhere, as only the total counts: "bytes 500-999/1000" gives 1000, and a
  // total of "*" gives nullopt.
  std::size_t slash = range.rfind('/');
  if (!range.starts_with("bytes ") || slash == std::string_view::npos) return std::nullopt;
  return length_value(range.substr(slash + 1));
}

std::string reason_phrase(int status) {
  // Checked before the cast, which would turn a negative status into a huge unsigned number.
  if (status < 0 || status > 999) return "";
  auto known = http::int_to_status(static_cast<unsigned>(status));
  if (known == http::status::unknown) return "";
  return std::string(http::obsolete_reason(known));
}

std::string http_date(std::time_t when) {
  std::tm parts = utc_time(when);
  char text[64];
  // HTTP wants English day and month names, but %a and %b follow the C locale, so this relies on
  // the time locale being "C". The text takes 29 characters of the 64.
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
  head += "transferMode.dlna.org: Streaming\r\n";
  head += "contentFeatures.dlna.org: ";
  head += DLNA_VIDEO_FEATURES;
  head += "\r\n";
  if (closing) head += "Connection: close\r\n";
  // The empty line ends the head, so the body's first byte must come right after it.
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
  // The body is built first because its size in bytes goes into the head. Only the code, its
  // phrase and fixed texts enter the page, so nothing is escaped; text taken from a request would
  // have to be.
  std::string body =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + code +
      " " + reason + "</title>\n</head>\n<body>\n<h1>" + code + " " + reason + "</h1>\n<p>" +
      explanation(status) + "</p>\n</body>\n</html>\n";
  std::string out = status_line(status) + server_and_date(now) +
                    "Connection: close\r\n"
                    "Content-Type: text/html;charset=utf-8\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n";
  // A HEAD answer still states the length of the page that a GET would get.
  if (!head_request) out += body;
  return out;
}

}  // namespace lumeway
