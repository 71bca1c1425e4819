/*
 * Reads the XML in which a renderer describes its services: a device description becomes a list of
 * service entries, an SCPD becomes action names and a volume maximum. In both cases
 * read_untrusted_xml() feeds a reader class, which tracks the open elements in an ElementPath and
 * judges an element when it closes, once its text is complete. The result is then moved out with
 * take(), so a reader serves for one document.
 */
#include "renderers/dlna_services.h"

#include <algorithm>
#include <charconv>

#include "renderers/dlna_description.h"
#include "renderers/untrusted_xml.h"

namespace lumeway {
namespace {

// The version must be one to nine digits without a leading zero: "1" and "12" pass; "", "0", "01"
// and "1a" do not.
bool is_service_type(std::string_view type, std::string_view name) {
  std::string prefix = "urn:schemas-upnp-org:service:";
  prefix += name;
  prefix += ":";
  if (!type.starts_with(prefix)) return false;
  std::string_view version = type.substr(prefix.size());
  if (version.empty() || version.size() > 9 || version.front() == '0') return false;
  return std::all_of(version.begin(), version.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The local names of the open elements, and the text directly inside the
// innermost one.
class ElementPath {
 public:
  // Text is cleared at every start and end, so text() holds what came since the last tag. That is
  // the full content for elements without children, the kind whose text is read here.
  void start(std::string_view local) {
    names_.emplace_back(local);
    text_.clear();
  }
  void end() {
    names_.pop_back();
    text_.clear();
  }
  void text(std::string_view data) { text_.append(data); }
  // Whether the open elements end with `tail`, innermost last.
  bool ends_with(std::initializer_list<std::string_view> tail) const {
    // Without this test the subtraction below would reach before the first name.
    if (tail.size() > names_.size()) return false;
    return std::equal(tail.begin(), tail.end(), names_.end() - static_cast<long>(tail.size()));
  }
  const std::string& text() const noexcept { return text_; }

 private:
  std::vector<std::string> names_;
  std::string text_;
};

// Collects services from the device namespace only. An entry is created when its element opens,
// which gives document order, and is filled in as its children close.
class ServiceListReader final : public XmlEvents {
 public:
  void start(std::string_view ns, std::string_view local) override {
    ours_.push_back(ns == NS_DEVICE);
    if (!ours_.back()) {
      // The empty name matches no tail, so a serviceType inside a foreign wrapper is not taken for
      // the service's own.
      path_.start("");  // a foreign element breaks the path
      return;
    }
    path_.start(local);
    if (local == "service") {
      // An index stays valid when entries_ grows and moves its elements; a pointer would not. The
      // stack lets a nested service close without losing the outer one.
      open_.push_back(entries_.size());
      entries_.emplace_back();
    }
  }
  void end() override {
    const bool ours = ours_.back();
    ours_.pop_back();
    if (ours && !open_.empty()) {
      ServiceEntry& entry = entries_[open_.back()];
      if (path_.ends_with({"service", "serviceType"})) entry.type = path_.text();
      if (path_.ends_with({"service", "controlURL"})) entry.control_url = path_.text();
      if (path_.ends_with({"service", "SCPDURL"})) entry.scpd_url = path_.text();
      if (path_.ends_with({"service"})) open_.pop_back();
    }
    // Has to come last, as it drops the name and text examined above.
    path_.end();
  }
  void text(std::string_view data) override { path_.text(data); }

  std::vector<ServiceEntry> take() {
    if (entries_.size() > MAX_LISTED_SERVICES) entries_.resize(MAX_LISTED_SERVICES);
    return std::move(entries_);
  }

 private:
  ElementPath path_;
  std::vector<bool> ours_;
  std::vector<std::size_t> open_;  // indexes of the service elements now open
  std::vector<ServiceEntry> entries_;
};

class ScpdReader final : public XmlEvents {
 public:
  void start(std::string_view, std::string_view local) override {
    path_.start(local);
    // Starts each variable afresh, so that one without a maximum cannot inherit the previous
    // one's.
    if (path_.ends_with({"serviceStateTable", "stateVariable"})) {
      variable_name_.clear();
      variable_maximum_.reset();
    }
  }
  void end() override {
    // The tail names the direct parent, so the names of an action's arguments, which lie deeper,
    // are not taken for actions.
    if (path_.ends_with({"actionList", "action", "name"}) &&
        description_.actions.size() < MAX_SCPD_ACTIONS) {
      description_.actions.push_back(strip(path_.text()));
    } else if (path_.ends_with({"stateVariable", "name"})) {
      variable_name_ = strip(path_.text());
    } else if (path_.ends_with({"stateVariable", "allowedValueRange", "maximum"})) {
      std::string text = strip(path_.text());
      long value = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // "100" is accepted; "100.0" or an empty text leaves the maximum unset.
      if (ec == std::errc() && ptr == text.data() + text.size()) variable_maximum_ = value;
    } else if (path_.ends_with({"serviceStateTable", "stateVariable"})) {
      // Decided when the variable closes, because only then are both name and range known, in
      // whichever order they came. The first Volume with a positive maximum wins.
      if (variable_name_ == "Volume" && variable_maximum_ && *variable_maximum_ > 0 &&
          !description_.volume_maximum) {
        description_.volume_maximum = variable_maximum_;
      }
    }
    path_.end();
  }
  void text(std::string_view data) override { path_.text(data); }

  ServiceDescription take() { return std::move(description_); }

 private:
  static std::string strip(const std::string& text) {
    constexpr std::string_view space = " \t\r\n";
    std::size_t begin = text.find_first_not_of(space);
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(space) - begin + 1);
  }

  ElementPath path_;
  ServiceDescription description_;
  std::string variable_name_;
  std::optional<long> variable_maximum_;
};

}  // namespace

std::vector<ServiceEntry> read_service_list(std::string_view xml) {
  ServiceListReader reader;
  try {
    read_untrusted_xml(xml, MAX_DESCRIPTION_BYTES, "device description", reader);
  } catch (const XmlError& e) {
    // Gives callers one exception type for a bad device description, whichever step found it.
    throw DescriptionError(e.what());
  }
  return reader.take();
}

bool is_rendering_control_type(std::string_view type) {
  return is_service_type(type, "RenderingControl");
}

bool ServiceDescription::offers(std::string_view action) const {
  return std::find(actions.begin(), actions.end(), action) != actions.end();
}

ServiceDescription read_service_description(std::string_view xml) {
  ScpdReader reader;
  read_untrusted_xml(xml, MAX_SCPD_BYTES, "service description", reader);
  return reader.take();
}

}  // namespace lumeway
