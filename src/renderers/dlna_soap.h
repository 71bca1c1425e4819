// The AVTransport SOAP texts: request bodies, DIDL-Lite metadata, escaping,
// and the few values read back out of answers. Pure functions over text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/dlna_features.h"

namespace lumeway {

// The AVTransport service type written when a renderer declares no other;
// a renderer is called with the type its description declares.
inline constexpr std::string_view AVT = "urn:schemas-upnp-org:service:AVTransport:1";
// Larger SOAP answers are refused; real ones are well under 1 KiB.
inline constexpr std::size_t MAX_SOAP_ANSWER_BYTES = 1024 * 1024;
// "Transition not available": the renderer cannot go to the state asked for,
// which it also answers when it already is in that state.
inline constexpr long UPNP_TRANSITION_NOT_AVAILABLE = 701;
inline constexpr std::string_view SOAP_CONTENT_TYPE = "text/xml; charset=\"utf-8\"";
// Stands for an errorCode or errorDescription that an error answer lacks.
inline constexpr std::string_view UPNP_MISSING_PART = "unknown";

// & < > " ' as &amp; &lt; &gt; &quot; &#x27;; nothing else changes.
std::string xml_escape(std::string_view text);

// The whole request body for `action`; `args` (already escaped) follow the
// instance number unchanged. No white space between tags.
std::string soap_body(std::string_view action, std::string_view args,
                      std::string_view service_type = AVT);

// The SOAPACTION header value: "<service type>#<action>" in double quotes.
std::string soap_action_value(std::string_view action, std::string_view service_type = AVT);

// The DIDL-Lite item for a video, with `url` and `title` escaped, its res
// "http-get:*:video/mp4:" DLNA_VIDEO_FEATURES; `size`
// (the length in bytes) only when it is known.
std::string didl_lite_metadata(std::string_view url, std::string_view title,
                               std::optional<long long> size = std::nullopt);

// The SetAVTransportURI arguments: the escaped address, then the escaped
// metadata (so the title and address inside it are escaped twice).
std::string set_uri_arguments(std::string_view url, std::string_view title,
                              std::optional<long long> size = std::nullopt);

// The text of the first CurrentTransportState element of a SOAP answer, in
// any namespace or none, entities decoded and XML white space stripped;
// nullopt when there is none or the answer is not XML that may be read
// (the rules of read_untrusted_xml, MAX_SOAP_ANSWER_BYTES).
std::optional<std::string> find_transport_state(std::string_view answer);

// The text of the first element named `name` of a SOAP answer, read as
// find_transport_state reads CurrentTransportState.
std::optional<std::string> find_answer_text(std::string_view answer, std::string_view name);

// The errorCode (digits only) and errorDescription of an error answer. A
// well-formed answer is read as XML (any namespace or prefix; entities
// decoded; white space at both ends stripped); any other is searched as
// text: the first "<errorCode>" holding only digits, and the first
// "<errorDescription>" run without a line feed, unchanged.
struct UpnpErrorParts {
  std::optional<std::string> code;
  std::optional<std::string> description;
};
UpnpErrorParts upnp_error_parts(std::string_view answer);

// The errorCode as a number; nullopt when there is none (or it is too long).
std::optional<long> upnp_error_code(std::string_view answer);

// "<action>: UPnP error <code> <description>" from an error answer; a part
// that the answer lacks is written as UPNP_MISSING_PART.
std::string upnp_error_message(std::string_view action, std::string_view answer);

}  // namespace lumeway
