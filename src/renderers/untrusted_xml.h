// Namespace-aware reading of XML that came from the network (device
// descriptions, SOAP answers), with the rules that keep it bounded:
// - a document type is allowed only without entity declarations and without
//   an external subset, so nothing expands without bound or is loaded;
// - external entities are never loaded; an undeclared entity is an error;
// - the document may not exceed the caller's size limit.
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

// Receives the document's events in order. Names are split into their
// namespace ("" for none) and local part.
class XmlEvents {
 public:
  virtual ~XmlEvents() = default;
  virtual void start(std::string_view ns, std::string_view local) = 0;
  virtual void end() = 0;
  virtual void text(std::string_view data) = 0;
};

// Parses the whole of `xml`, calling `events`; throws XmlError.
void read_untrusted_xml(std::string_view xml, std::size_t max_bytes, std::string_view what,
                        XmlEvents& events);

}  // namespace lumeway
