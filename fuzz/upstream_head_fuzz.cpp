// Answer heads from upstreams: what the proxy hands its HTTP parser is a
// whole head with CRLF line ends, and making it again changes nothing.
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/upstream_head.h"

using namespace lumeway;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t head_size = upstream_head_size(bytes);
  if (head_size == std::string_view::npos) return 0;
  if (head_size > bytes.size()) std::abort();
  std::string head = upstream_head_for_parser(bytes.substr(0, head_size));
  if (!std::string_view(head).ends_with("\r\n\r\n")) std::abort();
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) std::abort();
  }
  if (upstream_head_size(head) != head.size()) std::abort();
  if (upstream_head_for_parser(head) != head) std::abort();

  boost::beast::http::response_parser<boost::beast::http::empty_body> parser;
  parser.header_limit(64 * 1024);
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  return 0;
}
