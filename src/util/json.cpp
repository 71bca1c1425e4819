/*
 * Turns JSON text into Json values and back, and answers small questions about such values.
 * Parsing streams events from the library's parser through a builder that counts nesting and keeps
 * oversized integers as tagged bytes. Writing walks the value recursively, appending to one
 * string, and recognises the same tag to put those digits back unchanged. The tag is therefore a
 * contract between the two halves: change how one treats it and such numbers come out as null.
 */
#include "util/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "util/utf8_text.h"

namespace lumeway {
namespace {

// Marks a number kept as its original text inside a binary value.
constexpr std::uint8_t RAW_NUMBER_SUBTYPE = 0x4e;

// Sits between the library's SAX parser and its DOM builder, forwarding each event. Returning
// false from an event stops the parse at once. The inner builder is created with exceptions off,
// so failures come back as false and error_ holds the reason.
class BoundedDomBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit BoundedDomBuilder(Json& result) : dom_(result, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  // The parser also reports integers that fit neither 64-bit type here, already rounded to a
  // double. 18446744073709551616 has no '.', 'e' or 'E', so its digits are stored as tagged bytes;
  // 1e3 stays a double.
  bool number_float(number_float_t v, const string_t& text) {
    if (std::isfinite(v) && !looks_integral(text)) return dom_.number_float(v, text);
    // An integer beyond 64 bits, or a number too large for a double.
    binary_t raw(std::vector<std::uint8_t>(text.begin(), text.end()), RAW_NUMBER_SUBTYPE);
    return dom_.binary(raw);
  }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  // A repeated key reuses the first member's slot: {"a":1,"b":2,"a":3} gives a=3, then b=2.
  bool key(string_t& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t pos, const std::string& token,
                   const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return dom_.parse_error(pos, token, ex);
  }

  const std::string& error() const { return error_; }

 private:
  static bool looks_integral(const string_t& text) {
    return text.find_first_of(".eE") == string_t::npos;
  }
  // Runs before the inner builder sees the container, so the 513th open level is refused without
  // being built. No parse_error event follows such a stop, which is why the message is set here.
  bool enter() {
    if (++depth_ > MAX_JSON_DEPTH) {
      error_ = "JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
  std::string error_;
};

void append_hex4(std::string& out, unsigned v) {
  static const char* digits = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(v >> shift) & 0xf];
}

void write_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Moves i past the bytes it decoded; the loop ends only because of that.
    char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (cp < 0x20) {
          append_hex4(out, cp);
        } else if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
          append_hex4(out, cp);
        } else {
          char32_t v = cp - 0x10000;
          append_hex4(out, 0xd800 + (v >> 10));
          append_hex4(out, 0xdc00 + (v & 0x3ff));
        }
    }
  }
  out += '"';
}

void write_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";  // not representable in JSON
    return;
  }
  char buf[64];
  // Without a precision this gives the shortest text that reads back as the same double, which
  // fits easily in the buffer.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out += text;
  // Keeps a whole double a double when parsed again: 1.0 is produced as "1" and would return as an
  // integer. Text such as 1e+22 already has its mark.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void write_value(std::string& out, const Json& v, std::size_t depth) {
  // Parsed values stay within 512 levels, but values assembled in code have no such bound. This
  // stops the recursion past depth 2048 before it can exhaust the stack.
  if (depth > MAX_JSON_DEPTH * 4) throw std::runtime_error("JSON value nested too deeply to write");
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      write_double(out, v.get<double>());
      break;
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::binary: {
      const auto& bin = v.get_binary();
      // Only bytes with the builder's tag are number text and can go out unquoted; other binary
      // has no JSON form and becomes null.
      if (bin.has_subtype() && bin.subtype() == RAW_NUMBER_SUBTYPE) {
        out.append(bin.begin(), bin.end());
      } else {
        out += "null";
      }
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        write_value(out, item, depth + 1);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        write_string(out, key);
        out += ": ";
        write_value(out, item, depth + 1);
      }
      out += '}';
      break;
    }
    case Json::value_t::discarded:
      out += "null";
      break;
  }
}

}  // namespace

Json parse_json(std::string_view text) {
  Json result;
  BoundedDomBuilder builder(result);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                         true);
  } catch (const nlohmann::json::exception& e) {
    throw JsonParseError(e.what());  // for example a number beyond the range of a double
  }
  // A false result without an exception covers both syntax errors and the depth limit; the
  // builder's message tells them apart.
  if (!ok) {
    throw JsonParseError(builder.error().empty() ? "invalid JSON" : builder.error());
  }
  return result;
}

// Catches everything, even a failed allocation, since an exception leaving a noexcept function
// would end the process.
Json parse_json_or_discarded(std::string_view text) noexcept {
  try {
    return parse_json(text);
  } catch (...) {
    return Json(Json::value_t::discarded);
  }
}

std::string to_json_text(const Json& value) {
  std::string out;
  write_value(out, value, 0);
  return out;
}

// The pointer refers into `value`. Members of an ordered object live in a vector, so adding or
// erasing one can leave it dangling.
const Json* json_member(const Json& value, const char* key) noexcept {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A member that is present but null looks the same to the caller as a missing one; use json_member
// to tell them apart.
const Json& json_member_or_null(const Json& value, const char* key) noexcept {
  static const Json absent;  // never written, so safe to share between threads
  const Json* member = json_member(value, key);
  return member ? *member : absent;
}

// Looks at emptiness, not content: "0", "false" and [null] are all true. Both 0.0 and -0.0 are
// false.
bool json_is_truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    case Json::value_t::binary:
      return true;  // a raw big number is never zero
    case Json::value_t::discarded:
      return false;
  }
  return false;
}

}  // namespace lumeway
