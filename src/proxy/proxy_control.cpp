/*
 * Turns control requests and answers into single JSON lines and reads them back. Writers build an
 * object and hand it to finish_line; parsers let parse_object vet the line, then check each
 * member's type before using it. Broken size limits and wrong shapes throw ControlMessageError.
 */
#include "proxy/proxy_control.h"

#include "util/json.h"

namespace lumeway {
namespace {

// Applies to a member as read, with JSON escapes decoded. Two members at this limit already make
// 4096 bytes, so such a request breaks the line limit first.
constexpr std::size_t MAX_FIELD_BYTES = 2048;

std::string finish_line(const Json& value) {
  std::string line = to_json_text(value) + "\n";
  if (line.size() > MAX_CONTROL_BYTES) throw ControlMessageError("control message too long");
  return line;
}

Json parse_object(std::string_view line) {
  // The newline is already gone here, hence >= where finish_line has >: 4095 bytes of JSON pass on
  // both sides.
  if (line.size() >= MAX_CONTROL_BYTES) throw ControlMessageError("control message too long");
  Json value = parse_json_or_discarded(line);
  if (value.is_discarded() || !value.is_object()) {
    throw ControlMessageError("control message is not a JSON object");
  }
  return value;
}

std::string text_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) {
    throw ControlMessageError(std::string("control message without text member ") + name);
  }
  std::string text = it->get<std::string>();
  if (text.empty() || text.size() > MAX_FIELD_BYTES) {
    throw ControlMessageError(std::string("control message member ") + name + " empty or too long");
  }
  return text;
}

}  // namespace

std::string control_request_line(const ControlRequest& request) {
  Json value = Json::object();
  value["upstream"] = request.upstream;
  value["tv_host"] = request.tv_host;
  return finish_line(value);
}

std::string control_answer_line(const ControlAnswer& answer) {
  Json value = Json::object();
  value["ok"] = answer.ok;
  if (answer.ok) {
    value["url"] = answer.url;
    // Left out when unknown, not written as null: the parser accepts a missing size but refuses a
    // null one.
    if (answer.size) value["size"] = *answer.size;
  } else {
    value["error"] = answer.error;
    value["code"] = answer.code ? Json(*answer.code) : Json();
  }
  return finish_line(value);
}

ControlRequest parse_control_request(std::string_view line) {
  Json value = parse_object(line);
  return {text_member(value, "upstream"), text_member(value, "tv_host")};
}

ControlAnswer parse_control_answer(std::string_view line) {
  Json value = parse_object(line);
  auto ok = value.find("ok");
  if (ok == value.end() || !ok->is_boolean())
    throw ControlMessageError("control answer without ok");
  ControlAnswer answer;
  answer.ok = ok->get<bool>();
  if (answer.ok) {
    answer.url = text_member(value, "url");
    auto size = value.find("size");
    if (size != value.end()) {
      // The type test comes first, so get never runs on a string or null; 0 passes, -1 and 1.5 are
      // refused.
      if (!size->is_number_integer() || size->get<long long>() < 0) {
        throw ControlMessageError("control answer with a bad size");
      }
      answer.size = size->get<long long>();
    }
    return answer;
  }
  answer.error = text_member(value, "error");
  // Null and missing both leave the code unset.
  auto code = value.find("code");
  if (code != value.end() && code->is_string())
    answer.code = code->get<std::string>();
  else if (code != value.end() && !code->is_null())
    throw ControlMessageError("control answer with a bad code");
  return answer;
}

}  // namespace lumeway
