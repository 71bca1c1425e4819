// The AVTransport SOAP texts: request bodies, DIDL-Lite metadata, escaping,
// and the few values read back out of answers. Pure functions over text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumeway {

// The one service type driven on a renderer.
inline constexpr std::string_view AVT = "urn:schemas-upnp-org:service:AVTransport:1";
inline constexpr std::string_view SOAP_CONTENT_TYPE = "text/xml; charset=\"utf-8\"";
// Stands for an errorCode or errorDescription that an error answer lacks.
inline constexpr std::string_view UPNP_MISSING_PART = "unknown";

// & < > " ' as &amp; &lt; &gt; &quot; &#x27;; nothing else changes.
std::string xml_escape(std::string_view text);

// The whole request body for `action`; `args` (already escaped) follow the
// instance number unchanged. No white space between tags.
std::string soap_body(std::string_view action, std::string_view args);

// The SOAPACTION header value: "<AVT>#<action>" in double quotes.
std::string soap_action_value(std::string_view action);

// The DIDL-Lite item for a video, with `url` and `title` escaped.
std::string didl_lite_metadata(std::string_view url, std::string_view title);

// The SetAVTransportURI arguments: the escaped address, then the escaped
// metadata (so the title and address inside it are escaped twice).
std::string set_uri_arguments(std::string_view url, std::string_view title);

// The text between the first "<CurrentTransportState>" and the nearest
// closing tag with no line feed between them, unchanged; nullopt when none.
std::optional<std::string> find_transport_state(std::string_view answer);

// "<action>: UPnP error <code> <description>" from an error answer; a part
// that the answer lacks is written as UPNP_MISSING_PART.
std::string upnp_error_message(std::string_view action, std::string_view answer);

}  // namespace lumeway
