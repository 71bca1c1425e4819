/*
 * Picks the display names and the AVTransport control reference out of a UPnP device description
 * in a single streaming pass. The XML reader reports starts, ends and text to a handler, which
 * keeps one stack of open elements and a second of open services. A start decides where that
 * element's text will go, text is appended there, and the end of a service decides whether it
 * replaces the best match so far. The collected fields are moved out once parsing has finished,
 * and XML errors leave as DescriptionError.
 */
#include "renderers/dlna_description.h"

#include <memory>
#include <vector>

namespace lumeway {
namespace {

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

class DescriptionReader final : public XmlEvents {
 public:
  void start(std::string_view ns, std::string_view local) override {
    if (frames_.empty()) root_ns_ = ns;
    // Some renderers write no namespace or another one; their elements are
    // read by local name in the document's own namespace. Vendor extensions
    // in namespaces of their own do not count.
    const bool ours = ns == NS_DEVICE || ns == root_ns_;
    Frame frame;
    // The document element itself is never captured, because no frame is open yet when it starts.
    if (!frames_.empty() && ours) {
      Frame& parent = frames_.back();
      // The optional doubles as the seen flag: emplacing an empty string makes a later
      // friendlyName ignored even if the first has no text.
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
        // Numbered at the start tag because nested services end inside out: with outer 0 and inner
        // 1, the inner ends first and sets best to 1, and the outer then fails 0 > 1.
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
    // Must run before the push, while back() is still the parent. Elements from other namespaces
    // count too, so "TV<x/>2" yields "TV".
    if (!frames_.empty()) frames_.back().child_seen = true;
    frames_.push_back(frame);
  }

  void end() override {
    // Needs a matching start() before it; the frame's is_service flag keeps services_ in step with
    // frames_.
    Frame frame = frames_.back();
    frames_.pop_back();
    if (!frame.is_service) return;
    OpenService service = std::move(services_.back());
    services_.pop_back();
    // The later service in document order wins, whatever order ends come in.
    if (service.type_seen && is_av_transport_type(service.type) &&
        (!best_order_ || service.order > *best_order_)) {
      best_order_ = service.order;
      fields_.control_url = service.control_seen ? std::move(service.control) : std::string();
      fields_.service_type = std::move(service.type);
    }
  }

  void text(std::string_view data) override {
    if (frames_.empty() || frames_.back().child_seen) return;
    if (std::string* target = target_of(frames_.back().capture)) target->append(data);
  }

  DescriptionFields take() { return std::move(fields_); }

 private:
  std::string* target_of(Capture capture) {
    switch (capture) {
      case Capture::friendly_name:
        return &*fields_.friendly_name;
      case Capture::manufacturer:
        return &fields_.manufacturer;
      case Capture::model_name:
        return &fields_.model_name;
      case Capture::service_type:
        // The innermost open service is the owner, since this capture is given only to a direct
        // child of a service.
        return &services_.back().type;
      case Capture::control_url:
        return &services_.back().control;
      case Capture::none:
        return nullptr;
    }
    return nullptr;
  }

  std::string root_ns_;  // the document element's namespace
  std::vector<Frame> frames_;
  std::vector<OpenService> services_;  // the service elements now open
  std::size_t service_count_ = 0;
  std::optional<std::size_t> best_order_;
  bool manufacturer_seen_ = false;
  bool model_seen_ = false;
  DescriptionFields fields_;
};

}  // namespace

bool is_av_transport_type(std::string_view type) {
  constexpr std::string_view prefix = "urn:schemas-upnp-org:service:AVTransport:";
  if (!type.starts_with(prefix)) return false;
  std::string_view version = type.substr(prefix.size());
  // At most nine digits are accepted: "1" and "12" pass, while "", "0" and "01" do not.
  if (version.empty() || version.size() > 9 || version.front() == '0') return false;
  for (char c : version) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

DescriptionFields read_device_description(std::string_view xml) {
  DescriptionReader reader;
  try {
    read_untrusted_xml(xml, MAX_DESCRIPTION_BYTES, "device description", reader);
  } catch (const XmlError& e) {
    throw DescriptionError(e.what());
  }
  return reader.take();
}

}  // namespace lumeway
