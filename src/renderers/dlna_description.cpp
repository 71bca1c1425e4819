#include "renderers/dlna_description.h"

#include <expat.h>

#include <memory>
#include <vector>

#include "renderers/dlna_soap.h"

namespace lumeway {
namespace {

// Expanded names arrive as "<namespace>\x01<local>"; \x01 cannot occur in
// either part of a well-formed document.
constexpr char NS_SEPARATOR = '\x01';

struct ExpatDeleter {
  void operator()(XML_ParserStruct* p) const noexcept { XML_ParserFree(p); }
};
using ExpatParser = std::unique_ptr<XML_ParserStruct, ExpatDeleter>;

// Where the character data of an open element goes.
enum class Capture { none, friendly_name, manufacturer, model_name, service_type, control_url };

struct Frame {
  Capture capture = Capture::none;
  bool is_service = false;
  bool child_seen = false;  // text ends at the first child element
};

struct OpenService {
  std::size_t order = 0;  // position among all service elements, by start tag
  bool type_seen = false;
  bool control_seen = false;
  std::string type;
  std::string control;
};

class DescriptionReader {
 public:
  explicit DescriptionReader(XML_Parser parser) : parser_(parser) {}

  void start(const XML_Char* name) {
    std::string_view local;
    bool ours = in_device_namespace(name, local);
    Frame frame;
    if (!frames_.empty() && ours) {
      Frame& parent = frames_.back();
      if (local == "friendlyName" && !fields_.friendly_name) {
        fields_.friendly_name.emplace();
        frame.capture = Capture::friendly_name;
      } else if (local == "manufacturer" && !manufacturer_seen_) {
        manufacturer_seen_ = true;
        frame.capture = Capture::manufacturer;
      } else if (local == "modelName" && !model_seen_) {
        model_seen_ = true;
        frame.capture = Capture::model_name;
      } else if (local == "service") {
        frame.is_service = true;
        OpenService service;
        service.order = service_count_++;
        services_.push_back(std::move(service));
      } else if (local == "serviceType" && parent.is_service && !services_.back().type_seen) {
        services_.back().type_seen = true;
        frame.capture = Capture::service_type;
      } else if (local == "controlURL" && parent.is_service && !services_.back().control_seen) {
        services_.back().control_seen = true;
        frame.capture = Capture::control_url;
      }
    }
    if (!frames_.empty()) frames_.back().child_seen = true;
    frames_.push_back(frame);
  }

  void end() {
    Frame frame = frames_.back();
    frames_.pop_back();
    if (!frame.is_service) return;
    OpenService service = std::move(services_.back());
    services_.pop_back();
    // The later service in document order wins, whatever order ends come in.
    if (service.type_seen && service.type == AVT &&
        (!best_order_ || service.order > *best_order_)) {
      best_order_ = service.order;
      fields_.control_url = service.control_seen ? std::move(service.control) : std::string();
    }
  }

  void text(std::string_view data) {
    if (frames_.empty() || frames_.back().child_seen) return;
    if (std::string* target = target_of(frames_.back().capture)) target->append(data);
  }

  void refuse(const char* why) {
    if (!refusal_) refusal_ = why;
    XML_StopParser(parser_, XML_FALSE);
  }

  const char* refusal() const noexcept { return refusal_; }
  DescriptionFields take() { return std::move(fields_); }

 private:
  static bool in_device_namespace(const XML_Char* name, std::string_view& local) {
    std::string_view full(name);
    std::size_t sep = full.rfind(NS_SEPARATOR);
    if (sep == std::string_view::npos || full.substr(0, sep) != NS_DEVICE) return false;
    local = full.substr(sep + 1);
    return true;
  }

  std::string* target_of(Capture capture) {
    switch (capture) {
      case Capture::friendly_name:
        return &*fields_.friendly_name;
      case Capture::manufacturer:
        return &fields_.manufacturer;
      case Capture::model_name:
        return &fields_.model_name;
      case Capture::service_type:
        return &services_.back().type;
      case Capture::control_url:
        return &services_.back().control;
      case Capture::none:
        return nullptr;
    }
    return nullptr;
  }

  XML_Parser parser_;
  std::vector<Frame> frames_;
  std::vector<OpenService> services_;  // the service elements now open
  std::size_t service_count_ = 0;
  std::optional<std::size_t> best_order_;
  bool manufacturer_seen_ = false;
  bool model_seen_ = false;
  const char* refusal_ = nullptr;
  DescriptionFields fields_;
};

DescriptionReader& reader_of(void* user) { return *static_cast<DescriptionReader*>(user); }

void on_start(void* user, const XML_Char* name, const XML_Char**) { reader_of(user).start(name); }
void on_end(void* user, const XML_Char*) { reader_of(user).end(); }
void on_text(void* user, const XML_Char* data, int len) {
  reader_of(user).text(std::string_view(data, static_cast<std::size_t>(len)));
}
// A document type could declare entities that expand without bound or load
// outside files; descriptions have no need of one.
void on_doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  reader_of(user).refuse("a device description may not declare a document type");
}
void on_entity(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
               const XML_Char*, const XML_Char*, const XML_Char*) {
  reader_of(user).refuse("a device description may not declare entities");
}
int on_external_entity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                       const XML_Char*) {
  return XML_STATUS_ERROR;  // never load anything from outside the document
}

}  // namespace

DescriptionFields read_device_description(std::string_view xml) {
  if (xml.size() > MAX_DESCRIPTION_BYTES) {
    throw DescriptionError("device description is larger than 1 MiB");
  }
  ExpatParser parser(XML_ParserCreateNS(nullptr, NS_SEPARATOR));
  if (!parser) throw std::bad_alloc();
  DescriptionReader reader(parser.get());
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
  XML_SetEntityDeclHandler(parser.get(), on_entity);
  XML_SetExternalEntityRefHandler(parser.get(), on_external_entity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  XML_Status status = XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE);
  if (reader.refusal()) throw DescriptionError(reader.refusal());
  if (status != XML_STATUS_OK) {
    XML_Error code = XML_GetErrorCode(parser.get());
    throw DescriptionError(
        "device description is not well-formed XML: " + std::string(XML_ErrorString(code)) +
        " at line " + std::to_string(XML_GetCurrentLineNumber(parser.get())));
  }
  return reader.take();
}

}  // namespace lumeway
