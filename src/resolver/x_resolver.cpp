/*
 * Turns the address of a post on X into its renditions and title with one call of http_request.
 * The post id is cut out of the address, a token is computed from that id, and both go into the
 * query. The status and size of the answer are checked before its body goes to the walk, which
 * parses it. No state is kept between calls.
 */
#include "resolver/x_resolver.h"

#include <stdexcept>

#include "base/coded_error.h"
#include "base/version.h"
#include "net/http_client.h"
#include "resolver/syndication_walk.h"
#include "resolver/x_token.h"

namespace lumeway {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string> x_post_id(std::string_view post_url) {
  constexpr std::string_view marker = "/status/";
  // Resuming one character on lets a later marker count when an earlier one has no digit behind
  // it: "/status/x/status/123?s=20" gives "123".
  for (std::size_t at = post_url.find(marker); at != std::string_view::npos;
       at = post_url.find(marker, at + 1)) {
    std::size_t start = at + marker.size();
    std::size_t end = start;
    while (end < post_url.size() && is_digit(post_url[end])) ++end;
    if (end > start) return std::string(post_url.substr(start, end - start));
  }
  return std::nullopt;
}

std::string syndication_url(std::string_view base, std::string_view post_id,
                            std::string_view token) {
  std::string url(base);
  url += "/tweet-result?id=";
  url += post_id;
  url += "&lang=en&token=";
  url += token;
  return url;
}

ResolvedVideo resolve_x_video(const std::string& post_url) {
  return resolve_x_video_with(post_url, SyndicationOptions{});
}

ResolvedVideo resolve_x_video_with(const std::string& post_url, const SyndicationOptions& options) {
  std::optional<std::string> id = x_post_id(post_url);
  if (!id) throw CodedError("not an X post URL", ErrorCode::unsupported_site);
  std::string token = x_token(*id);

  HttpRequest request;
  request.url = syndication_url(options.base, *id, token);
  request.user_agent = UA;
  request.connect_timeout = options.connect_timeout;
  request.read_timeout = options.read_timeout;
  request.total_timeout = options.total_timeout;
  request.follow_redirects = true;
  request.http_only = true;
  request.max_body = options.max_body;
  HttpResponse response = http_request(request);

  // The status is checked first, so an oversized error page is still reported by its status.
  if (response.status < 200 || response.status > 299) {
    throw CodedError("X returned HTTP " + std::to_string(response.status) + " for this post",
                     ErrorCode::source_error);
  }
  // Cut-off JSON would otherwise surface as a parse error that hides the real cause, the size
  // limit.
  if (response.truncated) {
    throw std::runtime_error("the post data from X is larger than " +
                             std::to_string(options.max_body) + " bytes");
  }
  return video_from_answer(response.body);
}

}  // namespace lumeway
