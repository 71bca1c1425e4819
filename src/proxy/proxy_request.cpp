/*
 * Turns the bytes a device sends into a DeviceRequest. Beast's parser keeps its state between
 * calls of put(), so a head may come in many pieces; the status moves just once, from need_more to
 * a final value, and from then on put() takes nothing. parse_device_request runs the same path
 * once over a single buffer.
 */
#include "proxy/proxy_request.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace lumeway {
namespace http = boost::beast::http;

namespace {

// A list header may have blanks around its commas (RFC 9110, 5.6.1): the
// range goes on without them, the same range as its compact form.
std::string without_list_blanks(std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // Blanks before a comma are already in `out` and are popped there; those after it are skipped
    // in the input. "bytes=0-1 , 4-5" becomes "bytes=0-1,4-5".
    if (c == ',') {
      while (!out.empty() && blank(out.back())) out.pop_back();
      out.push_back(c);
      while (i + 1 < value.size() && blank(value[i + 1])) ++i;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

struct RequestHeadParser::Impl {
  http::request_parser<http::empty_body> parser;
};

RequestHeadParser::RequestHeadParser(std::size_t head_limit) : impl_(std::make_unique<Impl>()) {
  impl_->parser.header_limit(static_cast<std::uint32_t>(head_limit));
  impl_->parser.eager(false);  // stop after the head: the body is never parsed
}

RequestHeadParser::~RequestHeadParser() = default;

std::size_t RequestHeadParser::put(std::string_view pending) {
  if (status_ != RequestStatus::need_more || pending.empty()) return 0;
  auto& parser = impl_->parser;
  boost::beast::error_code ec;
  std::size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
  // Not a failure: the status stays, and the caller drops just the bytes Beast took.
  if (ec == http::error::need_more) return used;
  if (ec == http::error::header_limit) {
    status_ = RequestStatus::too_large;
    return used;
  }
  if (ec || !parser.is_header_done()) {
    status_ = RequestStatus::bad;
    return used;
  }
  const auto& head = parser.get();
  request_.method = std::string(head.method_string());
  request_.target = std::string(head.target());
  auto range = head.find(http::field::range);
  request_.range =
      range == head.end()
          ? std::string()
          : without_list_blanks(std::string_view(range->value().data(), range->value().size()));
  // Beast counts a message without a body as done once its head is, so one not done here has a
  // body to come.
  request_.has_body = !parser.is_done();
  request_.keep_alive = parser.keep_alive();
  status_ = RequestStatus::complete;
  return used;
}

ParsedRequest parse_device_request(std::string_view bytes, std::size_t head_limit) {
  // The parser ends with this call: after need_more the head must be passed again from its first
  // byte.
  RequestHeadParser parser(head_limit);
  ParsedRequest out;
  out.consumed = parser.put(bytes);
  out.status = parser.status();
  if (out.status == RequestStatus::complete) out.request = parser.request();
  return out;
}

}  // namespace lumeway
