/*
 * Pins the exact text sent to a UPnP AVTransport service and the values read back from its
 * answers. The sending side works in layers: escaped title and address go into DIDL-Lite metadata,
 * that metadata is escaped again inside the URI arguments, and a SOAP envelope goes around
 * arguments that are already XML. The reading side takes a raw answer string and gives either an
 * optional transport state or a printable error line. The tests share no state and need no
 * network, so they can run in any order.
 */
#include "renderers/dlna_soap.h"

#include <gtest/gtest.h>

namespace lumeway {
namespace {

// If the ampersand were replaced after the others, entities just written would be escaped again: <
// would become &lt; and then &amp;lt;. The apostrophe is expected as the numeric &#x27;, a
// spelling the longer strings below also depend on.
TEST(DlnaSoap, EscapesTheFiveCharactersAndAmpersandFirst) {
  EXPECT_EQ(xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#x27;f");
  // Input that already looks escaped gets no special treatment, so each call adds one level and
  // callers must track how many levels a value needs.
  EXPECT_EQ(xml_escape("&amp;"), "&amp;amp;");
  // The two bytes c3 a9 are one UTF-8 character; they must come through whole, as must tabs,
  // newlines and URL punctuation.
  EXPECT_EQ(xml_escape("caf\xc3\xa9 \t\n/?=%"), "caf\xc3\xa9 \t\n/?=%");
  EXPECT_EQ(xml_escape(""), "");
}

// The arguments arrive as finished XML and are inserted unescaped, so the caller must escape the
// values inside them. InstanceID 0 is put in front of them by soap_body itself.
TEST(DlnaSoap, BodyIsExactBytes) {
  EXPECT_EQ(soap_body("Play", "<Speed>1</Speed>"),
            "<?xml version=\"1.0\"?>"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
            "<s:Body><u:Play xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
            "<InstanceID>0</InstanceID><Speed>1</Speed></u:Play></s:Body></s:Envelope>");
  // The double quotes are part of the value, and the service name before the # matches the
  // namespace used in the body.
  EXPECT_EQ(soap_action_value("Stop"), "\"urn:schemas-upnp-org:service:AVTransport:1#Stop\"");
  EXPECT_EQ(SOAP_CONTENT_TYPE, "text/xml; charset=\"utf-8\"");
}

// The address shows the levels: & in the query is &amp; in the metadata's res element, then
// &amp;amp; once that metadata becomes the text of CurrentURIMetaData. CurrentURI holds the
// address directly, so there it is escaped just once.
TEST(DlnaSoap, SetUriEscapesTitleAndAddressOnceInsideAndAgainAsMetadata) {
  const std::string url = "http://10.0.0.2:8000/v?a=1&b=2";
  const std::string title = "Tom & \"Jerry\" <live> it's";
  EXPECT_EQ(didl_lite_metadata(url, title),
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
            "<item id=\"0\" parentID=\"-1\" restricted=\"1\">"
            "<dc:title>Tom &amp; &quot;Jerry&quot; &lt;live&gt; it&#x27;s</dc:title>"
            "<upnp:class>object.item.videoItem</upnp:class>"
            "<res protocolInfo=\"http-get:*:video/mp4:DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
            "DLNA.ORG_FLAGS=01700000000000000000000000000000\">"
            "http://10.0.0.2:8000/v?a=1&amp;b=2</res>"
            "</item></DIDL-Lite>");
  EXPECT_EQ(set_uri_arguments(url, title),
            "<CurrentURI>http://10.0.0.2:8000/v?a=1&amp;b=2</CurrentURI>"
            "<CurrentURIMetaData>"
            "&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot; "
            "xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; "
            "xmlns:upnp=&quot;urn:schemas-upnp-org:metadata-1-0/upnp/&quot;&gt;"
            "&lt;item id=&quot;0&quot; parentID=&quot;-1&quot; restricted=&quot;1&quot;&gt;"
            "&lt;dc:title&gt;Tom &amp;amp; &amp;quot;Jerry&amp;quot; &amp;lt;live&amp;gt; "
            "it&amp;#x27;s&lt;/dc:title&gt;"
            "&lt;upnp:class&gt;object.item.videoItem&lt;/upnp:class&gt;"
            "&lt;res protocolInfo=&quot;http-get:*:video/mp4:DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
            "DLNA.ORG_FLAGS=01700000000000000000000000000000&quot;&gt;"
            "http://10.0.0.2:8000/v?a=1&amp;amp;b=2&lt;/res&gt;"
            "&lt;/item&gt;&lt;/DIDL-Lite&gt;"
            "</CurrentURIMetaData>");
}

// A known length goes into res as size; the profile name never appears.
TEST(DlnaSoap, ResCarriesTheSizeWhenKnown) {
  // 12345678901 does not fit in 32 bits, so this also fails if the length is narrowed on its way
  // into the text.
  const std::string didl = didl_lite_metadata("http://h/v.mp4", "t", 12345678901LL);
  EXPECT_NE(didl.find("<res protocolInfo=\"http-get:*:video/mp4:DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
                      "DLNA.ORG_FLAGS=01700000000000000000000000000000\" size=\"12345678901\">"
                      "http://h/v.mp4</res>"),
            std::string::npos)
      << didl;
  EXPECT_EQ(didl.find("DLNA.ORG_PN"), std::string::npos);
  // Zero counts as a known length and is written out; leaving the argument off, as the test above
  // does, is what drops the size attribute. The quotes appear as &quot; because the metadata is
  // already escaped here.
  EXPECT_NE(set_uri_arguments("http://h/v.mp4", "t", 0).find(" size=&quot;0&quot;&gt;"),
            std::string::npos);
}

// The answer is read as XML: the element may carry a prefix or attributes.
TEST(DlnaSoap, TransportStateIsReadAsXml) {
  const std::string envelope_open =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
      "<u:GetTransportInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">";
  const std::string envelope_close = "</u:GetTransportInfoResponse></s:Body></s:Envelope>";
  // The status element follows the inner text, so the reader has to pick the state by its full
  // name. It also means an unclosed inner element makes the whole envelope malformed.
  auto in_envelope = [&](const std::string& inner) {
    return envelope_open + inner + "<CurrentTransportStatus>OK</CurrentTransportStatus>" +
           envelope_close;
  };
  struct Case {
    std::string answer;
    std::optional<std::string> state;
  };
  // An empty string and nullopt mean different things: an empty element gives "", while a missing
  // element or unreadable XML gives no state. Surrounding whitespace is trimmed, entities are
  // decoded, and the first of two state elements wins. A prefix must be declared, so the bare u:
  // element is refused although the same element inside the envelope is read. A DOCTYPE is refused
  // too, so its entity is never expanded.
  const Case cases[] = {
      {in_envelope("<CurrentTransportState>PLAYING</CurrentTransportState>"), "PLAYING"},
      {in_envelope("<CurrentTransportState xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" "
                   "dt:dt=\"string\">PLAYING</CurrentTransportState>"),
       "PLAYING"},
      {in_envelope("<u:CurrentTransportState>PAUSED_PLAYBACK</u:CurrentTransportState>"),
       "PAUSED_PLAYBACK"},
      {in_envelope("<CurrentTransportState>\n  STOPPED\n</CurrentTransportState>"), "STOPPED"},
      {in_envelope("<CurrentTransportState>A&amp;B</CurrentTransportState>"), "A&B"},
      {in_envelope("<CurrentTransportState/>"), ""},
      {in_envelope("<CurrentTransportState>A</CurrentTransportState>"
                   "<CurrentTransportState>B</CurrentTransportState>"),
       "A"},
      {"<CurrentTransportState>PLAYING</CurrentTransportState>", "PLAYING"},
      // Bytes after the envelope, as some devices send, are ignored.
      {in_envelope("<CurrentTransportState>PLAYING</CurrentTransportState>") + "\r\n\r\n0\r\n",
       "PLAYING"},
      // Not XML that may be read: no state.
      {in_envelope("<CurrentTransportState>STOPPED"), std::nullopt},
      {"<u:CurrentTransportState>STOPPED</u:CurrentTransportState>", std::nullopt},
      {"<!DOCTYPE r [<!ENTITY s \"PLAYING\">]><CurrentTransportState>&s;</CurrentTransportState>",
       std::nullopt},
      {in_envelope(""), std::nullopt},
      {"", std::nullopt},
      {"STOPPED", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_transport_state(c.answer), c.state) << c.answer;
  }
}

TEST(DlnaSoap, UpnpErrorMessage) {
  struct Case {
    std::string answer;
    std::string message;
  };
  // Two ways of reading show here. Text that is not one well-formed document is scanned literally,
  // so " A &amp; B " keeps its spaces and entity, and a description spanning lines counts as
  // unknown. A well-formed answer is trimmed and decoded instead. Either way the code must be all
  // digits: 7x1 is passed over and the later 716 is taken. An empty description stays empty,
  // whereas an absent one becomes "unknown".
  const Case cases[] = {
      {"<UPnPError><errorCode>701</errorCode><errorDescription>Transition not available"
       "</errorDescription></UPnPError>",
       "Play: UPnP error 701 Transition not available"},
      // Both parts stand exactly as they were sent, entities included.
      {"<errorDescription> A &amp; B </errorDescription><errorCode>0042</errorCode>",
       "Play: UPnP error 0042  A &amp; B "},
      {"<errorCode>7x1</errorCode><errorCode>716</errorCode><errorDescription>x</errorDescription>",
       "Play: UPnP error 716 x"},
      {"<errorCode></errorCode><errorDescription></errorDescription>", "Play: UPnP error unknown "},
      {"<errorCode>501</errorCode><errorDescription>spans\nlines</errorDescription>",
       "Play: UPnP error 501 unknown"},
      {"Internal Server Error", "Play: UPnP error unknown unknown"},
      // Well-formed answers are read as XML: prefixes, attributes, layout.
      {"<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
       "<detail><u:UPnPError xmlns:u=\"urn:schemas-upnp-org:control-1-0\">"
       "<u:errorCode>701</u:errorCode><u:errorDescription>Transition not available"
       "</u:errorDescription></u:UPnPError></detail></s:Fault></s:Body></s:Envelope>",
       "Play: UPnP error 701 Transition not available"},
      {"<UPnPError>\n  <errorCode dt:dt=\"ui4\" xmlns:dt=\"urn:x\">\n    714\n  </errorCode>\n"
       "  <errorDescription>\n    Illegal MIME-type &amp; more\n  "
       "</errorDescription>\n</UPnPError>",
       "Play: UPnP error 714 Illegal MIME-type & more"},
      {"<UPnPError><errorCode>7x1</errorCode></UPnPError>", "Play: UPnP error unknown unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upnp_error_message("Play", c.answer), c.message) << c.answer;
  }
}

TEST(DlnaSoap, ScansStayLinearOnHostileAnswers) {
  // Many openings and no closing tag: must finish quickly, not in n^2.
  std::string answer;
  // Each round adds 41 bytes, about 2 MB in total. Searching to the end for a closing tag from
  // every opening would repeat that walk 50000 times.
  for (int i = 0; i < 50000; ++i) answer += "<errorDescription><CurrentTransportState>";
  EXPECT_EQ(find_transport_state(answer), std::nullopt);
  EXPECT_EQ(upnp_error_message("Stop", answer), "Stop: UPnP error unknown unknown");
}

}  // namespace
}  // namespace lumeway
