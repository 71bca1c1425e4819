/*
 * Finds where the head of an HTTP answer ends and rewrites that head into the stricter form the
 * response parser takes. The bytes read so far go through upstream_head_size until it finds the
 * blank line; the head up to there then goes to upstream_head_for_parser, and its result to the
 * parser. Neither function keeps state between calls.
 */
#include "proxy/upstream_head.h"

#include <algorithm>
#include <vector>

#include "util/ascii.h"

namespace lumeway {
namespace {

bool is_token_char(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7f &&
         std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

// These fields decide where the body ends, so a malformed one is left for the parser to judge
// instead of being dropped unseen.
bool is_framing_field(std::string_view name) {
  return equals_ignoring_ascii_case(name, "Content-Length") ||
         equals_ignoring_ascii_case(name, "Transfer-Encoding");
}

}  // namespace

// Counts the blank line in and takes bare LF as well as CRLF: "A\r\n\r\n" has its first LF at 2
// and gives 5. npos means that more bytes are needed.
std::size_t upstream_head_size(std::string_view text) {
  for (std::size_t lf = text.find('\n'); lf != std::string_view::npos;
       lf = text.find('\n', lf + 1)) {
    std::string_view after = text.substr(lf + 1);
    if (after.starts_with('\n')) return lf + 2;
    if (after.starts_with("\r\n")) return lf + 3;
  }
  return std::string_view::npos;
}

std::string upstream_head_for_parser(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    std::size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
    head.remove_prefix(lf == std::string_view::npos ? head.size() : lf + 1);
  }
  if (lines.empty()) return "\r\n\r\n";  // no status line: the parser refuses it
  // Needs its own pass, as Transfer-Encoding may come after the Content-Length it overrides.
  bool coded = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim_ascii_space(lines[i].substr(0, colon));
    if (equals_ignoring_ascii_case(name, "Transfer-Encoding")) coded = true;
  }
  auto has_control = [](std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return is_ascii_control(c) && c != '\t'; });
  };
  std::string out;
  // Starts false, so a folded line straight after the status line is dropped.
  bool kept = false;     // the field before was kept
  bool framing = false;  // ... and frames the body
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (i == 0) {
      out.append(line);
      // "HTTP/1.1 200": the space before the (empty) reason.
      if (line.size() == 12 && line.starts_with("HTTP/")) out.push_back(' ');
    } else if (line.starts_with(' ') || line.starts_with('\t')) {
      // A folded continuation goes with its field.
      if (!kept || (!framing && has_control(line))) continue;
      out.append(line);
    } else {
      std::size_t colon = line.find(':');
      std::string_view name = trim_ascii_space(line.substr(0, colon));
      std::string_view value = line.substr(colon == std::string_view::npos ? 0 : colon + 1);
      framing = is_framing_field(name);
      // With a coding present the length goes, since the parser refuses an answer with both. Other
      // fields go if malformed, so that one bad field doesn't fail the whole answer.
      kept = colon != std::string_view::npos &&
             !(coded && equals_ignoring_ascii_case(name, "Content-Length")) &&
             (framing || (!name.empty() && std::all_of(name.begin(), name.end(), is_token_char) &&
                          !has_control(value)));
      if (!kept) continue;
      // The trimmed name turns "Content-Type : a" into "Content-Type: a".
      out.append(name).append(":").append(value);
    }
    out.append("\r\n");
  }
  out.append("\r\n");
  return out;
}

}  // namespace lumeway
