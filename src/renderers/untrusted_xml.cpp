#include "renderers/untrusted_xml.h"

#include <expat.h>

#include <memory>
#include <new>

namespace lumeway {
namespace {

// Expanded names arrive as "<namespace>\x01<local>"; \x01 cannot occur in
// either part of a well-formed document.
constexpr char NS_SEPARATOR = '\x01';

struct ExpatDeleter {
  void operator()(XML_ParserStruct* p) const noexcept { XML_ParserFree(p); }
};
using ExpatParser = std::unique_ptr<XML_ParserStruct, ExpatDeleter>;

struct Session {
  XML_Parser parser;
  XmlEvents& events;
  const char* refusal = nullptr;
  int depth = 0;
  bool root_ended = false;
  std::size_t root_end = 0;  // bytes up to the end of the root element

  // Keeps the first reason if called again. The stop cannot be resumed, so XML_Parse then reports
  // an error.
  void refuse(const char* why) {
    if (!refusal) refusal = why;
    XML_StopParser(parser, XML_FALSE);
  }
};

Session& session_of(void* user) { return *static_cast<Session*>(user); }

void on_start(void* user, const XML_Char* name, const XML_Char**) {
  ++session_of(user).depth;
  std::string_view full(name);
  std::size_t sep = full.rfind(NS_SEPARATOR);
  if (sep == std::string_view::npos) {
    session_of(user).events.start({}, full);
  } else {
    session_of(user).events.start(full.substr(0, sep), full.substr(sep + 1));
  }
}
// The document ends with its root element: devices send junk after it (an
// LG home theater does), which is never read.
void on_end(void* user, const XML_Char*) {
  Session& session = session_of(user);
  session.events.end();
  if (--session.depth == 0) {
    session.root_ended = true;
    session.root_end = static_cast<std::size_t>(XML_GetCurrentByteIndex(session.parser) +
                                                XML_GetCurrentByteCount(session.parser));
    XML_StopParser(session.parser, XML_FALSE);
  }
}
void on_text(void* user, const XML_Char* data, int len) {
  session_of(user).events.text(std::string_view(data, static_cast<std::size_t>(len)));
}
// Some renderers write a bare <!DOCTYPE root>; one that points outside the
// document is refused (it would never be read, so its entities could not be).
void on_doctype(void* user, const XML_Char*, const XML_Char* sysid, const XML_Char* pubid, int) {
  if (sysid || pubid) session_of(user).refuse("may not name an external document type");
}
// Entities could expand without bound or point at outside files.
void on_entity(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
               const XML_Char*, const XML_Char*, const XML_Char*) {
  session_of(user).refuse("may not declare entities");
}
int on_external_entity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                       const XML_Char*) {
  return XML_STATUS_ERROR;  // never load anything from outside the document
}

}  // namespace

std::size_t read_untrusted_xml(std::string_view xml, std::size_t max_bytes, std::string_view what,
                               XmlEvents& events) {
  const std::string name(what);
  if (xml.size() > max_bytes) {
    const bool mib = max_bytes % (1024 * 1024) == 0;
    throw XmlError(name + " is larger than " +
                   (mib ? std::to_string(max_bytes / (1024 * 1024)) + " MiB"
                        : std::to_string(max_bytes) + " bytes"));
  }
  ExpatParser parser(XML_ParserCreateNS(nullptr, NS_SEPARATOR));
  if (!parser) throw std::bad_alloc();
  Session session{parser.get(), events};
  XML_SetUserData(parser.get(), &session);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
  XML_SetEntityDeclHandler(parser.get(), on_entity);
  XML_SetExternalEntityRefHandler(parser.get(), on_external_entity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  XML_Status status = XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE);
  if (session.refusal) throw XmlError("a " + name + " " + session.refusal);
  if (status != XML_STATUS_OK && !session.root_ended) {
    XML_Error code = XML_GetErrorCode(parser.get());
    throw XmlError(name + " is not well-formed XML: " + std::string(XML_ErrorString(code)) +
                   " at line " + std::to_string(XML_GetCurrentLineNumber(parser.get())));
  }
  return session.root_end;
}

}  // namespace lumeway
