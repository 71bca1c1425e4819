/*
 * Turns the host's JSON replies into the text the user reads. success_text picks a wording by
 * command, drawing on the playback and table helpers, while error_text does the same for failures.
 * Both take the reply's fields through member_text, which cleans them with terminal_safe, so a new
 * field should go the same way. No state is kept between calls, and a missing or mistyped field
 * yields empty or substitute text.
 */
#include "cli/reply_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "util/ascii.h"
#include "util/utf8_text.h"

namespace lumeway::client {
namespace {

// A string comes back without JSON quotes and null as nothing; other types keep their JSON form,
// so the number 3 gives "3".
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return to_json_text(value);
}

// An absent member, a null one and a reply that is not an object all give "", so callers need no
// checks of their own.
std::string member_text(const Json& obj, const char* name) {
  if (!obj.is_object()) return "";
  auto it = obj.find(name);
  return it == obj.end() ? std::string() : terminal_safe(text_of(*it));
}

// A number member, or nullopt when absent, null or not a number.
std::optional<double> number_member(const Json& obj, const char* name) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  double value = it->get<double>();
  // Negative and non-finite values count as unknown too, which clock_text relies on when it
  // converts to an unsigned integer.
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

// "1:23" below an hour, "1:02:03" from there; whole seconds, rounded down.
std::string clock_text(double seconds) {
  // The cap keeps the conversion within the integer's range. For 3723.9 seconds, whole is 3723, h
  // is 1, m is 62 % 60 = 2 and s is 3, giving "1:02:03".
  const auto whole = static_cast<std::uint64_t>(std::min(seconds, 1e15));
  const std::uint64_t h = whole / 3600, m = whole / 60 % 60, s = whole % 60;
  auto two = [](std::uint64_t n) {
    return std::string(1, char('0' + n / 10)) + char('0' + n % 10);
  };
  if (h > 0) return std::to_string(h) + ":" + two(m) + ":" + two(s);
  return std::to_string(m) + ":" + two(s);
}

// ", 1:23 / 4:05, volume 40%": what "status" knows of the position, the
// duration and the volume; "" when it knows none of them.
std::string playback_text(const Json& reply) {
  std::optional<double> position = number_member(reply, "position");
  std::optional<double> duration = number_member(reply, "duration");
  std::optional<double> volume = number_member(reply, "volume");
  std::string out;
  if (position || duration) {
    // With only a duration known, the position is a placeholder: ", -:-- / 4:05".
    out += ", " + (position ? clock_text(*position) : std::string("-:--"));
    if (duration) out += " / " + clock_text(*duration);
  }
  if (volume) {
    // Levels above 1 show as 100%; 0.404 becomes 40.4 and rounds to 40.
    out += ", volume " + std::to_string(std::lround(std::min(*volume, 1.0) * 100)) + "%";
  }
  return out;
}

bool is_wide(char32_t cp) {
  // Both ends of each range are inclusive.
  static constexpr std::array<std::pair<char32_t, char32_t>, 12> WIDE = {{
      {0x1100, 0x115F},
      {0x2E80, 0x303E},
      {0x3041, 0x33FF},
      {0x3400, 0x4DBF},
      {0x4E00, 0x9FFF},
      {0xA000, 0xA4CF},
      {0xAC00, 0xD7A3},
      {0xF900, 0xFAFF},
      {0xFE30, 0xFE4F},
      {0xFF00, 0xFF60},
      {0x1F300, 0x1FAFF},
      {0x20000, 0x3FFFD},
  }};
  return std::any_of(WIDE.begin(), WIDE.end(),
                     [cp](const auto& r) { return cp >= r.first && cp <= r.second; });
}

// Pads by columns rather than bytes, since a two-character wide name fills four columns but takes
// more bytes. Text already at or over the width is returned uncut.
std::string pad(const std::string& text, std::size_t width) {
  std::size_t used = display_width(text);
  return used >= width ? text : text + std::string(width - used, ' ');
}

}  // namespace

std::string terminal_safe(std::string_view text, bool keep_newlines) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Newline and tab are tested before the general control check, which would otherwise turn them
    // into '?'.
    if (c == '\n' && keep_newlines) {
      out += '\n';
    } else if (c == '\t') {
      out += ' ';
    } else if (is_ascii_control(text[i])) {
      out += '?';
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += '?';  // C1 controls, U+0080 to U+009F
      // Skips the second byte so that the pair gives one '?'. C2 85 is replaced, while C2 A9, a
      // printable character, passes through.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::size_t display_width(std::string_view utf8) {
  std::size_t width = 0;
  // next_code_point moves i forward, so the loop has no step of its own.
  for (std::size_t i = 0; i < utf8.size();) width += is_wide(next_code_point(utf8, i)) ? 2 : 1;
  return width;
}

// Works in two passes, because a column's width is known only after every row, header included,
// has been measured. Anything but an array gives the header alone.
std::string device_table(const Json& devices) {
  std::vector<std::array<std::string, 5>> rows = {{"NAME", "KIND", "ADDRESS", "MODEL", "LOCATION"}};
  if (devices.is_array()) {
    for (const Json& d : devices) {
      std::string kind = member_text(d, "kind");
      // Only an explicit false marks a device as audio; a missing or null "video" adds nothing.
      if (d.is_object() && d.contains("video") && d["video"] == false) kind += " (audio)";
      rows.push_back({member_text(d, "name"), kind, member_text(d, "ip"), member_text(d, "model"),
                      member_text(d, "location")});
    }
  }
  std::array<std::size_t, 5> widths{};
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c)
      widths[c] = std::max(widths[c], display_width(row[c]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      // The last column is not padded, and the others are followed by two spaces.
      line += c + 1 == row.size() ? row[c] : pad(row[c], widths[c]) + "  ";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string success_text(const std::string& command, const Json& request, const Json& reply) {
  if (command == "ping") {
    return "lumeway-host " + member_text(reply, "app") + " answers (protocol " +
           member_text(reply, "protocol") + ")\n";
  }
  if (command == "devices") {
    // value() throws on anything but an object, hence the check first. The reference keeps the
    // temporary list alive until the end of the block.
    const Json& list = reply.is_object() ? reply.value("devices", Json::array()) : Json::array();
    if (!list.is_array() || list.empty()) {
      return "No devices found. Is the TV on and in the same network? "
             "See \"Troubleshooting\" in the README.\n";
    }
    return device_table(list);
  }
  if (command == "status") {
    return member_text(reply, "tv") + " (" + member_text(reply, "ip") +
           "): " + member_text(reply, "state") + playback_text(reply) + "\n";
  }
  // The action's name comes from the request; the reply is not consulted.
  if (command == "control") return member_text(request, "action") + ": done\n";
  if (command == "cast") return "Playing on " + member_text(reply, "tv") + "\n";
  if (command == "settings") {
    const Json reports = reply.is_object() ? reply.value("reports", Json()) : Json();
    // Null, a missing member and any value that is not a boolean all read as "not chosen yet".
    std::string choice = reports == true ? "on" : reports == false ? "off" : "not chosen yet";
    return "Anonymous compatibility reports: " + choice + "\n";
  }
  if (command == "diagnostics") {
    std::string text = reply.is_object() && reply.contains("text") && reply["text"].is_string()
                           ? reply["text"].get<std::string>()
                           : std::string();
    // Line ends are kept because this is a text of several lines; the other fields lose theirs.
    return terminal_safe(text, true) + "\n";
  }
  if (command == "update") {
    std::string current = member_text(reply, "current");
    if (reply.is_object() && reply.value("available", Json(false)) == true) {
      return "Version " + member_text(reply, "latest") + " is available (installed: " + current +
             ")\n";
    }
    return "No newer version is published (installed: " + current + ")\n";
  }
  // A command without a wording of its own prints its whole reply as JSON.
  return terminal_safe(to_json_text(reply)) + "\n";
}

std::string error_text(const Json& reply) {
  std::string code = member_text(reply, "code");
  // member_text gives "" for a null or missing code alike, so both print "none".
  return member_text(reply, "error") + " (code: " + (code.empty() ? "none" : code) + ")";
}

}  // namespace lumeway::client
