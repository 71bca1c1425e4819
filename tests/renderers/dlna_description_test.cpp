/*
 * Feeds hand-built UPnP device descriptions to read_device_description and checks the names,
 * control URL and service type it returns, or that it throws DescriptionError. Two small builders
 * assemble the XML as plain text, and tables of named cases run through one loop each, so a new
 * rule or device quirk is usually one more row. The names come from the first matching element in
 * document order, the control URL from the last matching service. Further tests pin down which
 * service types count as AVTransport and where a document type stops being acceptable. The tests
 * share nothing but constant strings, so they can run in any order.
 */
#include "renderers/dlna_description.h"

#include <gtest/gtest.h>

#include <string>

namespace lumeway {
namespace {

// A std::string rather than a literal, so that it can be joined with + between two string
// literals.
const std::string AVT1 = "urn:schemas-upnp-org:service:AVTransport:1";

// Wraps inner in a root and a device element. The default namespace declared on root also covers
// every unprefixed element in inner, which is how a case moves a whole document to another
// namespace through ns. Nothing is escaped, so inner must already be XML. The text ends in
// "</root>", which the oversize test relies on when it inserts by position.
std::string device_doc(const std::string& inner,
                       const std::string& ns = "urn:schemas-upnp-org:device-1-0") {
  return "<?xml version=\"1.0\"?><root xmlns=\"" + ns + "\"><device>" + inner + "</device></root>";
}

// Carries no namespace of its own and takes that of the place it is put in: directly in a device,
// in a serviceList, or inside another service. Both arguments go in unescaped.
std::string service(const std::string& type, const std::string& control) {
  return "<service><serviceType>" + type + "</serviceType><controlURL>" + control +
         "</controlURL></service>";
}

// ConnectionManager comes first on purpose: a reader that took the first service's control URL
// would return "/cm" here.
TEST(DlnaDescription, ReadsNamesAndTheAvTransportControl) {
  auto fields = read_device_description(
      device_doc("<friendlyName>Living Room</friendlyName><manufacturer>ACME</manufacturer>"
                 "<modelName>TV 9</modelName><serviceList>" +
                 service("urn:schemas-upnp-org:service:ConnectionManager:1", "/cm") +
                 service(AVT1, "/upnp/control/avt") + "</serviceList>"));
  EXPECT_EQ(fields.friendly_name, "Living Room");
  EXPECT_EQ(fields.manufacturer, "ACME");
  EXPECT_EQ(fields.model_name, "TV 9");
  EXPECT_EQ(fields.control_url, "/upnp/control/avt");
}

TEST(DlnaDescription, Cases) {
  struct Case {
    const char* what;
    std::string xml;
    // nullopt means that no friendlyName counted, while "" means that one was found without text;
    // the rows keep the two apart.
    std::optional<std::string> friendly_name;
    // A plain string, so a missing manufacturer is expected as "".
    std::string manufacturer;
    // nullopt when no service has a matching type, "" when one matches but has no controlURL as a
    // direct child.
    std::optional<std::string> control_url;
  };
  // The namespace rows follow the document element: with root in device-2-0 its unprefixed
  // friendlyName "X" counts, while a sec:friendlyName beside the document's own names is passed
  // over even though it comes first. In the service rows a later match replaces an earlier one, so
  // "/first" gives way to "/embedded" and version 1 at "/avt" to version 2 at "/v2", but version 0
  // is no match and leaves "/avt" in place.
  const Case cases[] = {
      {"no friendlyName", device_doc(service(AVT1, "/c")), std::nullopt, "", "/c"},
      {"empty friendlyName", device_doc("<friendlyName/>" + service(AVT1, "/c")), "", "", "/c"},
      {"text kept untrimmed, entities decoded",
       device_doc("<friendlyName> A &amp; B&#x21; </friendlyName>" + service(AVT1, "/c")),
       " A & B! ", "", "/c"},
      {"text ends at the first child",
       device_doc("<friendlyName>TV<b>x</b>tail</friendlyName>" + service(AVT1, "/c")), "TV", "",
       "/c"},
      {"comments and CDATA do not end the text",
       device_doc("<friendlyName>A<!-- x -->B<![CDATA[<C>]]></friendlyName>" + service(AVT1, "/c")),
       "AB<C>", "", "/c"},
      {"the first one counts, even when empty",
       device_doc("<friendlyName></friendlyName><friendlyName>Second</friendlyName>" +
                  service(AVT1, "/c")),
       "", "", "/c"},
      {"other namespaces do not count",
       device_doc("<x:friendlyName xmlns:x=\"urn:other\">Fake</x:friendlyName>"
                  "<manufacturer xmlns=\"\">Nobody</manufacturer>"
                  "<friendlyName>Real</friendlyName>" +
                  service(AVT1, "/c")),
       "Real", "", "/c"},
      {"a prefixed device namespace counts",
       "<d:root xmlns:d=\"urn:schemas-upnp-org:device-1-0\"><d:device>"
       "<d:friendlyName>P</d:friendlyName><d:manufacturer>M</d:manufacturer>"
       "<d:service><d:serviceType>" +
           AVT1 +
           "</d:serviceType><d:controlURL>/p</d:controlURL></d:service>"
           "</d:device></d:root>",
       "P", "M", "/p"},
      {"another namespace everywhere is the document's own",
       device_doc(
           "<friendlyName>X</friendlyName><manufacturer>M</manufacturer>" + service(AVT1, "/c"),
           "urn:schemas-upnp-org:device-2-0"),
       "X", "M", "/c"},
      {"an extension namespace does not count beside the document's",
       device_doc("<sec:friendlyName xmlns:sec=\"http://www.sec.co.kr/dlna\">Ext</sec:friendlyName>"
                  "<friendlyName>Own</friendlyName>" +
                      service(AVT1, "/c"),
                  "urn:other"),
       "Own", "", "/c"},
      {"version 2 only", device_doc(service("urn:schemas-upnp-org:service:AVTransport:2", "/c")),
       std::nullopt, "", "/c"},
      {"white space around the type", device_doc(service(" " + AVT1 + "\n", "/c")), std::nullopt,
       "", std::nullopt},
      {"letter case of the type",
       device_doc(service("urn:schemas-upnp-org:service:avtransport:1", "/c")), std::nullopt, "",
       std::nullopt},
      {"the later of two services, one in an embedded device",
       device_doc(service(AVT1, "/first") + "<deviceList><device>" + service(AVT1, "/embedded") +
                  "</device></deviceList>"),
       std::nullopt, "", "/embedded"},
      {"a later service of another version wins",
       device_doc(service(AVT1, "/avt") +
                  service("urn:schemas-upnp-org:service:AVTransport:2", "/v2")),
       std::nullopt, "", "/v2"},
      {"a later non-matching service changes nothing",
       device_doc(service(AVT1, "/avt") +
                  service("urn:schemas-upnp-org:service:AVTransport:0", "/v0")),
       std::nullopt, "", "/avt"},
      {"no controlURL", device_doc("<service><serviceType>" + AVT1 + "</serviceType></service>"),
       std::nullopt, "", ""},
      {"controlURL only as a direct child",
       device_doc("<service><serviceType>" + AVT1 +
                  "</serviceType><x><controlURL>/deep</controlURL></x></service>"),
       std::nullopt, "", ""},
      {"serviceType only as a direct child",
       device_doc("<service><x><serviceType>" + AVT1 +
                  "</serviceType></x><controlURL>/c</controlURL></service>"),
       std::nullopt, "", std::nullopt},
      {"a service nested in a matching one is later in document order",
       device_doc("<service><serviceType>" + AVT1 +
                  "</serviceType><controlURL>/outer</controlURL>" + service(AVT1, "/inner") +
                  "</service>"),
       std::nullopt, "", "/inner"},
      {"the document element itself is not a friendlyName",
       "<friendlyName xmlns=\"urn:schemas-upnp-org:device-1-0\">Root" + service(AVT1, "/c") +
           "</friendlyName>",
       std::nullopt, "", "/c"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message. The checks below are EXPECTs, so one failing row does
    // not keep the later ones from running.
    SCOPED_TRACE(c.what);
    DescriptionFields fields = read_device_description(c.xml);
    EXPECT_EQ(fields.friendly_name, c.friendly_name);
    EXPECT_EQ(fields.manufacturer, c.manufacturer);
    EXPECT_EQ(fields.control_url, c.control_url);
  }
}

// Descriptions as devices send them, each read to its renderer's control.
TEST(DlnaDescription, QuirksOfRealDevices) {
  const std::string body = "<friendlyName>TV</friendlyName>" + service(AVT1, "/avt");
  const std::string doc = device_doc(body);
  // Every row here must yield both values, so plain strings are enough.
  struct Case {
    const char* what;
    std::string xml;
    std::string friendly_name;
    std::string control_url;
  };
  // The junk row gives its length explicitly because the text holds NUL bytes, at which a
  // conversion from a bare literal would stop. In the ISO-8859-1 row the single byte E9 must come
  // back as the UTF-8 pair C3 A9. In the last row the two results come from different devices: the
  // name from the outer one, the control URL from the second embedded one.
  const Case cases[] = {
      {"junk after the root", doc + std::string("\r\n\0\0<garbage><<&&", 15), "TV", "/avt"},
      {"a second root after the first", doc + doc, "TV", "/avt"},
      {"no namespace at all", "<root><device>" + body + "</device></root>", "TV", "/avt"},
      {"no namespace, an XML declaration and a document type",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?><!DOCTYPE root><root><device>" + body +
           "</device></root>",
       "TV", "/avt"},
      {"a UTF-8 byte-order mark", "\xEF\xBB\xBF" + doc, "TV", "/avt"},
      {"ISO-8859-1 declared",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
       "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><friendlyName>T\xE9l\xE9"
       "</friendlyName>" +
           service(AVT1, "/avt") + "</device></root>",
       "T\xC3\xA9l\xC3\xA9", "/avt"},
      {"the renderer in the second of several embedded devices",
       device_doc("<friendlyName>Home Theater</friendlyName><deviceList>"
                  "<device><friendlyName>Server</friendlyName><serviceList>" +
                  service("urn:schemas-upnp-org:service:ContentDirectory:1", "/cd") +
                  "</serviceList></device>"
                  "<device><friendlyName>Renderer</friendlyName><serviceList>" +
                  service("urn:schemas-upnp-org:service:RenderingControl:1", "/rc") +
                  service(AVT1, "/MediaRenderer/AVTransport/Control") +
                  "</serviceList></device>"
                  "<device><friendlyName>Other</friendlyName></device></deviceList>"),
       "Home Theater", "/MediaRenderer/AVTransport/Control"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DescriptionFields fields = read_device_description(c.xml);
    EXPECT_EQ(fields.friendly_name, c.friendly_name);
    EXPECT_EQ(fields.control_url, c.control_url);
  }
}

// Renderers of any AVTransport version are driven with the type they declare.
TEST(DlnaDescription, AvTransportOfAnyVersion) {
  // The prefix must match exactly, letter case included, and be followed by a decimal number of at
  // least 1 without a leading zero, up to the very end: "10" passes, while "0", "01", "2.0" and "2
  // " with its trailing space do not.
  const std::pair<const char*, bool> types[] = {
      {"urn:schemas-upnp-org:service:AVTransport:1", true},
      {"urn:schemas-upnp-org:service:AVTransport:2", true},
      {"urn:schemas-upnp-org:service:AVTransport:3", true},
      {"urn:schemas-upnp-org:service:AVTransport:10", true},
      {"urn:schemas-upnp-org:service:AVTransport:0", false},
      {"urn:schemas-upnp-org:service:AVTransport:01", false},
      {"urn:schemas-upnp-org:service:AVTransport:", false},
      {"urn:schemas-upnp-org:service:AVTransport:2.0", false},
      {"urn:schemas-upnp-org:service:AVTransport:-1", false},
      {"urn:schemas-upnp-org:service:AVTransport:2 ", false},
      {"urn:schemas-upnp-org:service:AVTransport", false},
      {"urn:schemas-upnp-org:service:RenderingControl:2", false},
      {"urn:schemas-upnp-org:service:avtransport:2", false},
  };
  for (const auto& [type, expected] : types)
    EXPECT_EQ(is_av_transport_type(type), expected) << type;

  // The same rule seen through the reader. The relative control URL comes back as written, not
  // resolved, and service_type keeps the declared version 2 instead of falling back to version 1.
  auto fields = read_device_description(
      device_doc(service("urn:schemas-upnp-org:service:ConnectionManager:2", "/cm") +
                 service("urn:schemas-upnp-org:service:AVTransport:2", "AVTransport/control")));
  EXPECT_EQ(fields.control_url, "AVTransport/control");
  EXPECT_EQ(fields.service_type, "urn:schemas-upnp-org:service:AVTransport:2");
}

// A document type without entities is harmless and some renderers write one.
TEST(DlnaDescription, AcceptsADocumentTypeWithoutEntities) {
  // Written out instead of using device_doc, because the document type has to stand between the
  // XML declaration and the root element, and device_doc joins those two.
  const std::string body =
      "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
      "<friendlyName>TV</friendlyName>" +
      service(AVT1, "/c") + "</device></root>";
  // The last one shows that an internal subset with element and attribute declarations is still
  // accepted.
  for (const std::string doctype :
       {"<!DOCTYPE root>", "<!DOCTYPE root [\n]>",
        "<!DOCTYPE root [<!ELEMENT root ANY><!ATTLIST device x CDATA \"1\">]>"}) {
    SCOPED_TRACE(doctype);
    auto fields = read_device_description("<?xml version=\"1.0\"?>" + doctype + body);
    EXPECT_EQ(fields.friendly_name, "TV");
    EXPECT_EQ(fields.control_url, "/c");
  }
}

TEST(DlnaDescription, RefusesDocumentTypesAndBadXml) {
  // The expansion would be only a few dozen characters, so the refusal must not depend on how
  // large the result grows.
  const std::string billion_laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">]>"
      "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><friendlyName>&lol2;</friendlyName></root>";
  // Nothing in the body refers to the external subset; naming it is enough to be refused.
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE root SYSTEM \"file:///etc/passwd\">"
      "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"/>";
  // Without any document type, the unknown reference must raise an error rather than vanish from
  // the name.
  const std::string undeclared_entity =
      "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><friendlyName>&ext;</friendlyName></root>";
  const std::string external_entity =
      "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY ext SYSTEM \"file:///etc/passwd\">]>"
      "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><friendlyName>&ext;</friendlyName></root>";
  // The parameter entity is declared but never used, so the declaration alone must lead to the
  // refusal.
  const std::string parameter_entity =
      "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY % p \"x\">]>"
      "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"/>";
  const std::string public_dtd =
      "<?xml version=\"1.0\"?><!DOCTYPE root PUBLIC \"-//x//y\" \"http://127.0.0.1/x.dtd\">"
      "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"/>";
  // The bare document type is accepted by the test above, so here it is the undeclared reference
  // that must be refused.
  const std::string undeclared_after_doctype =
      "<?xml version=\"1.0\"?><!DOCTYPE root>"
      "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><friendlyName>&ext;</friendlyName></root>";
  // The entity's value is a byte that is not valid UTF-8 by itself, so entity declarations must be
  // refused in documents of another encoding too.
  const std::string latin1_entity =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><!DOCTYPE root [<!ENTITY a \"\xE9\">]>"
      "<root><friendlyName>&a;</friendlyName></root>";
  const std::string* refused[] = {&latin1_entity,     &billion_laughs,          &external,
                                  &undeclared_entity, &external_entity,         &parameter_entity,
                                  &public_dtd,        &undeclared_after_doctype};
  for (const std::string* xml : refused) {
    EXPECT_THROW(read_device_description(*xml), DescriptionError) << *xml;
  }
  // Unlike the quirk row with junk after a complete root, the last text never closes b, so its
  // root is not well-formed and the junk does not excuse it. The one before holds a control
  // character that XML 1.0 forbids, and "y" is a prefix that was never declared.
  const char* broken[] = {"",
                          "not xml",
                          "<root>",
                          "<root></other>",
                          "<root xmlns:x=\"a\"><y:z/></root>",
                          "<a>\x01</a>",
                          "<a><b></a>junk"};
  for (const char* xml : broken) {
    EXPECT_THROW(read_device_description(xml), DescriptionError) << xml;
  }
  std::string huge = device_doc(service(AVT1, "/c"));
  // 7 is the length of "</root>", so the spaces land between "</device>" and "</root>". White
  // space is allowed there, which keeps the document well-formed and leaves its size as the reason
  // for the refusal. The padding alone equals the limit, so the whole exceeds it by the length of
  // the original document.
  huge.insert(huge.size() - 7, std::string(MAX_DESCRIPTION_BYTES, ' '));
  EXPECT_THROW(read_device_description(huge), DescriptionError);
}

}  // namespace
}  // namespace lumeway
