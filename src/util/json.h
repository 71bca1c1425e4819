// JSON values and the host's exact JSON text form.
//
// Values are nlohmann's ordered_json so members keep the order in which an
// object was built. Text is written only by to_json_text: ", " between items,
// ": " after keys, every character outside ASCII as \u escapes.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumeway {

using Json = nlohmann::ordered_json;

// Deepest nesting accepted from outside input. Deeper text is refused so that
// nothing later (copying, writing, destroying) recurses without bound.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

class JsonParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses one JSON text (strict UTF-8, nothing after the value). Numbers whose
// text does not fit a 64-bit integer or a finite double keep their exact text,
// so they are written back unchanged. Throws JsonParseError.
Json parse_json(std::string_view text);

// Like parse_json but returns a discarded value instead of throwing.
Json parse_json_or_discarded(std::string_view text) noexcept;

// The host's JSON text form; pure ASCII. Invalid UTF-8 in strings is written
// as U+FFFD.
std::string to_json_text(const Json& value);

// The member `key` of an object; nullptr when `value` is not an object or
// has no such member.
const Json* json_member(const Json& value, const char* key) noexcept;

// The same, with an (immutable) null standing in for an absent member.
const Json& json_member_or_null(const Json& value, const char* key) noexcept;

// Python-style truth of a JSON value: false for false, null, zero, "", [] and {}.
bool json_is_truthy(const Json& value);

}  // namespace lumeway
