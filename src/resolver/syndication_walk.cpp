#include "resolver/syndication_walk.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <vector>

#include "base/coded_error.h"
#include "util/utf8_text.h"

namespace lumeway {
namespace {

// Empty in the walk's sense: null, false, 0, "", [] or {}.
bool is_empty(const Json& v) { return !json_is_truthy(v); }

// A number, also one kept as raw text because it is too large for a double.
bool is_scalar_number(const Json& v) { return v.is_number() || v.is_binary(); }

double bitrate_of(const Json& entry) {
  const Json* bitrate = json_member(entry, "bitrate");
  if (!bitrate) return 0;
  if (bitrate->is_number()) return bitrate->get<double>();
  if (bitrate->is_binary()) {
    // A number beyond 64 bits kept as its text; infinite counts as unusable.
    const auto& raw = bitrate->get_binary();
    std::string text(raw.begin(), raw.end());
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && std::isfinite(value)) return value;
  }
  // null, text and the like: the ranking and the reports need a number.
  return 0;
}

Rendition record_of(const Json& entry) {
  const Json& url = *json_member(entry, "url");
  if (!url.is_string()) throw MalformedPost("a video address is not text");
  Rendition v;
  v.url = url.get<std::string>();
  v.bitrate = bitrate_of(entry);
  auto [w, h] = size_from_url(v.url);
  v.w = w;
  v.h = h;
  return v;
}

enum class Walk { go_on, stop };

// The MP4 entries of one media object, appended to `out`. Inside the card a
// scalar `variants` ends the card's walk; elsewhere it is malformed.
Walk append_mp4s(const Json& media, bool in_card, std::vector<Rendition>& out) {
  if (!media.is_object()) throw MalformedPost("a media entry is not an object");
  const Json* info = json_member(media, "video_info");
  if (!info || is_empty(*info)) return Walk::go_on;
  if (!info->is_object()) throw MalformedPost("video_info is not an object");
  const Json* variants = json_member(*info, "variants");
  if (!variants) return Walk::go_on;
  if (variants->is_null() || variants->is_boolean() || is_scalar_number(*variants)) {
    if (in_card) return Walk::stop;
    throw MalformedPost("variants is not a list");
  }
  if (!variants->is_array()) {
    if (variants->empty() ||
        (variants->is_string() && variants->get_ref<const std::string&>().empty())) {
      return Walk::go_on;
    }
    throw MalformedPost("variants is not a list");
  }
  for (const Json& entry : *variants) {
    if (!entry.is_object()) throw MalformedPost("a variant is not an object");
    const Json* type = json_member(entry, "content_type");
    const Json* url = json_member(entry, "url");
    if (type && type->is_string() && type->get_ref<const std::string&>() == "video/mp4" && url &&
        !is_empty(*url)) {
      out.push_back(record_of(entry));
    }
  }
  return Walk::go_on;
}

// The card's renditions: the JSON text at card.binding_values.unified_card.
// string_value, whose media_entities are walked in their order in that text.
void append_card_mp4s(const Json& post, std::vector<Rendition>& out) {
  const Json* holder = &post;
  for (const char* key : {"card", "binding_values", "unified_card"}) {
    holder = json_member(*holder, key);
    if (!holder || !holder->is_object()) return;
  }
  const Json* text = json_member(*holder, "string_value");
  if (!text || !text->is_string()) return;
  Json card;
  try {
    card = parse_json(text->get_ref<const std::string&>());
  } catch (const JsonParseError&) {
    return;
  }
  if (!card.is_object()) throw MalformedPost("the card is not an object");
  const Json* entities = json_member(card, "media_entities");
  if (!entities) return;
  if (!entities->is_object()) throw MalformedPost("media_entities is not an object");
  for (const auto& [key, media] : entities->items()) {
    if (append_mp4s(media, true, out) == Walk::stop) return;
  }
}

// Candidates of one post: its media list first, then its card.
std::vector<Rendition> post_variants(const Json& post) {
  if (!post.is_object()) throw MalformedPost("a post is not an object");
  std::vector<Rendition> out;
  const Json* media = json_member(post, "mediaDetails");
  if (media && !is_empty(*media)) {
    if (!media->is_array()) throw MalformedPost("mediaDetails is not a list");
    for (const Json& item : *media) append_mp4s(item, false, out);
  }
  append_card_mp4s(post, out);
  return out;
}

std::string title_of(const Json& post) {
  const Json* text = json_member(post, "text");
  // A text that is not a string cannot be shown as a title.
  if (!text || !text->is_string() || text->get_ref<const std::string&>().empty()) {
    return DEFAULT_TITLE;
  }
  return std::string(first_code_points(text->get_ref<const std::string&>(), MAX_TITLE_CODE_POINTS));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads digits at s[i]; false when there are none. Saturates on overflow.
bool read_number(std::string_view s, std::size_t& i, long long& value) {
  std::size_t start = i;
  value = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    int d = s[i] - '0';
    value = value > (LLONG_MAX - d) / 10 ? LLONG_MAX : value * 10 + d;
  }
  return i > start;
}

// X answers a removed, protected or age-restricted post with a tombstone in
// its place.
bool is_tombstone(const Json& post) {
  if (!post.is_object()) return false;
  const Json* type = json_member(post, "__typename");
  if (type && type->is_string() && type->get_ref<const std::string&>() == "TweetTombstone") {
    return true;
  }
  const Json* tombstone = json_member(post, "tombstone");
  return tombstone && !is_empty(*tombstone);
}

}  // namespace

std::pair<long long, long long> size_from_url(std::string_view url) {
  for (std::size_t slash = url.find('/'); slash != std::string_view::npos;
       slash = url.find('/', slash + 1)) {
    std::size_t i = slash + 1;
    long long w = 0;
    long long h = 0;
    if (!read_number(url, i, w) || i >= url.size() || url[i] != 'x') continue;
    ++i;
    if (!read_number(url, i, h) || i >= url.size() || url[i] != '/') continue;
    return {w, h};
  }
  return {0, 0};
}

ResolvedVideo video_from_post(const Json& post) {
  if (is_tombstone(post)) throw CodedError(POST_NOT_AVAILABLE, ErrorCode::no_video);
  std::vector<Rendition> found = post_variants(post);
  if (found.empty()) {
    const Json* quoted = json_member(post, "quoted_tweet");
    if (quoted && !is_empty(*quoted)) {
      if (!quoted->is_object()) throw MalformedPost("quoted_tweet is not an object");
      // The video the user meant was in the quoted post, which is withheld.
      if (is_tombstone(*quoted)) throw CodedError(POST_NOT_AVAILABLE, ErrorCode::no_video);
      found = post_variants(*quoted);
    }
  }
  if (found.empty()) throw CodedError("no video found in this post", ErrorCode::no_video);
  return ResolvedVideo{std::move(found), title_of(post)};
}

ResolvedVideo video_from_answer(std::string_view body) { return video_from_post(parse_json(body)); }

}  // namespace lumeway
