// The resolver for posts on X: one request to X's syndication endpoint.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "resolver/rendition.h"

namespace lumeway {

// https only, exactly x.com or twitter.com (lower case, no sub-domain, no
// port), one non-empty path segment, then "/status/" and digits.
inline constexpr const char* X_POST_PATTERN =
    R"(^https://(?:x\.com|twitter\.com)/[^/]+/status/[0-9]+)";

inline constexpr const char* SYNDICATION_BASE = "https://cdn.syndication.twimg.com";

// Where and how the post data is fetched; tests aim it at a local server.
struct SyndicationOptions {
  std::string base = SYNDICATION_BASE;     // scheme and host, no trailing "/"
  double connect_timeout = 10;             // seconds
  double read_timeout = 10;                // seconds without any byte arriving
  double total_timeout = 60;               // bound on the whole exchange
  std::size_t max_body = 4 * 1024 * 1024;  // post data is a few kilobytes
};

// The digits after the first "/status/" that is followed by a digit.
std::optional<std::string> x_post_id(std::string_view post_url);

// base + "/tweet-result?id=<id>&lang=en&token=<token>", nothing encoded.
std::string syndication_url(std::string_view base, std::string_view post_id,
                            std::string_view token);

// Throws CodedError "not an X post URL" ("unsupported_site"), "X returned HTTP
// <status> for this post" ("source_error"), "no video found in this post"
// or POST_NOT_AVAILABLE ("no_video"); network failures, a body that is not JSON or has a shape
// the walk cannot read, and a post id too large for a double pass through
// without a code.
ResolvedVideo resolve_x_video(const std::string& post_url);
ResolvedVideo resolve_x_video_with(const std::string& post_url, const SyndicationOptions& options);

}  // namespace lumeway
