// Namespace-aware reading of XML that came from the network (device
// descriptions, SOAP answers), with the rules that keep it bounded:
// - a document type is allowed only without entity declarations and without
//   an external subset, so nothing expands without bound or is loaded;
// - external entities are never loaded; an undeclared entity is an error;
// - the document may not exceed the caller's size limit.
// What devices really send is read too: a byte-order mark, any encoding that
// expat knows (UTF-8, UTF-16, ISO-8859-1, US-ASCII), and bytes after the root
// element's end, which are ignored.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lumeway {

// Not well-formed, refused by the rules above, or too large. The text starts
// with the caller's name for the document ("device description").
class XmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Receives the document's events in order, text as UTF-8. Names are split
// into their namespace ("" for none) and local part.
class XmlEvents {
 public:
  virtual ~XmlEvents() = default;
  virtual void start(std::string_view ns, std::string_view local) = 0;
  virtual void end() = 0;
  virtual void text(std::string_view data) = 0;
};

// Parses `xml` up to the end of its root element, calling `events`; returns
// where the root element ended (xml.size() when nothing followed it). Throws
// XmlError.
std::size_t read_untrusted_xml(std::string_view xml, std::size_t max_bytes, std::string_view what,
                               XmlEvents& events);

}  // namespace lumeway
