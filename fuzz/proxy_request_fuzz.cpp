// Device request heads: parsing in one go and in pieces must agree, and the
// key lookup must hold up for whatever target comes out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/proxy_key.h"
#include "proxy/proxy_request.h"

using namespace lumeway;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ParsedRequest whole = parse_device_request(bytes);

  // Fed in pieces of varying size, as a socket would deliver them.
  RequestHeadParser parser;
  std::string pending;
  std::size_t at = 0;
  std::size_t consumed = 0;
  while (at < bytes.size() && parser.status() == RequestStatus::need_more) {
    std::size_t step = 1 + (static_cast<unsigned char>(bytes[at]) % 7);
    pending.append(bytes.substr(at, step));
    at += step;
    std::size_t used = parser.put(pending);
    consumed += used;
    pending.erase(0, used);
  }
  if (whole.status == RequestStatus::complete) {
    if (parser.status() != RequestStatus::complete) std::abort();
    if (parser.request().target != whole.request.target) std::abort();
    if (consumed != whole.consumed) std::abort();
  }
  if (whole.consumed > size) std::abort();
  if (whole.request.range.find_first_of("\r\n") != std::string::npos) std::abort();

  ProxyItems items(4);
  items.add("AAAAAAAAAAA", "http://a/");
  items.add(std::string(proxy_key_of_target(whole.request.target)), "http://b/");
  std::string_view key = proxy_key_of_target(whole.request.target);
  if (!items.find(key)) std::abort();
  if (key.find('.') != std::string_view::npos) std::abort();
  // Slashes are stripped before the cut at the first ".", so only the
  // front is sure to be free of them.
  if (!key.empty() && key.front() == '/') std::abort();
  return 0;
}
