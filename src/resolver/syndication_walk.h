// Gathering the MP4 renditions and the title from the post data that X's
// syndication endpoint answers.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "resolver/rendition.h"
#include "util/json.h"

namespace lumeway {

// The answer has a shape the walk cannot read. It carries no code: the
// caller answers it with its own text.
class MalformedPost : public std::runtime_error {
 public:
  explicit MalformedPost(const std::string& what)
      : std::runtime_error("unexpected post data from X: " + what) {}
};

inline constexpr std::size_t MAX_TITLE_CODE_POINTS = 80;
inline constexpr const char* DEFAULT_TITLE = "X video";

// The answer for a post that X withholds (a tombstone in its place).
inline constexpr const char* POST_NOT_AVAILABLE =
    "this post is not available (deleted, protected or restricted)";

// The renditions of a post (its media list, then its card) or, when it has
// none, of its quoted post; the title always from the outer post. Every
// media type with MP4 renditions counts (video, animated_gif, amplify_video).
// Throws CodedError "no video found in this post" or POST_NOT_AVAILABLE (both
// "no_video"), or MalformedPost.
ResolvedVideo video_from_post(const Json& post);

// Parses the answer text with parse_json (JsonParseError passes through),
// then video_from_post.
ResolvedVideo video_from_answer(std::string_view body);

// Width and height from the first "/<digits>x<digits>/" in a video address;
// (0, 0) when there is none. Values too large for the type saturate.
std::pair<long long, long long> size_from_url(std::string_view url);

}  // namespace lumeway
