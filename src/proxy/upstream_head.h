// The head of an upstream's answer as servers send it, made into what a
// strict HTTP/1.1 parser takes (what libcurl accepted before the proxy had
// its own client).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumeway {

// Where the head that starts `text` ends (after its empty line), npos while
// it has not ended. Lines may end in a bare LF (RFC 9112, 2.2).
std::size_t upstream_head_size(std::string_view text);

// `head` (a whole head, as upstream_head_size() measured it) with lines
// ending in CRLF, a space after a status code with no reason, no white space
// before a field's colon (RFC 9112, 5.1), and no field the parser would
// refuse the answer for that does not frame the body (a name that is not a
// token, a control character in a value). A Transfer-Encoding overrides a
// Content-Length (RFC 9112, 6.3) and the parser refuses the pair, so the
// length goes; no connection is reused, so the pair cannot smuggle a second
// answer. Fields that frame the body are never changed: a length that cannot
// be read is refused by the parser rather than guessed at.
std::string upstream_head_for_parser(std::string_view head);

}  // namespace lumeway
