#include "renderers/dlna_soap.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "renderers/untrusted_xml.h"

namespace lumeway {
namespace {

// The text after the first `open` that reaches `close` without crossing a
// line feed (the shortest such run). Linear: each start reuses the positions
// of the next closing tag and line feed found for an earlier start.
std::optional<std::string_view> first_enclosed(std::string_view text, std::string_view open,
                                               std::string_view close) {
  // A cached position stays usable until a start passes it, and npos holds for later starts too,
  // since they search a shorter rest of the text.
  std::size_t next_close = 0, next_lf = 0;
  bool close_known = false, lf_known = false;
  for (std::size_t at = text.find(open); at != std::string_view::npos;
       at = text.find(open, at + 1)) {
    std::size_t from = at + open.size();
    if (!close_known || (next_close != std::string_view::npos && next_close < from)) {
      next_close = text.find(close, from);
      close_known = true;
    }
    // With no closing tag after this start there is none after a later one, so the search ends.
    if (next_close == std::string_view::npos) return std::nullopt;
    if (!lf_known || (next_lf != std::string_view::npos && next_lf < from)) {
      next_lf = text.find('\n', from);
      lf_known = true;
    }
    // Say the line feed is at 4 and the closing tag at 9: a run from 3 is skipped, while one from
    // 8 keeps the 9, finds no further line feed and returns one character.
    if (next_lf == std::string_view::npos || next_close < next_lf) {
      return text.substr(from, next_close - from);
    }
  }
  return std::nullopt;
}

// The digits of the first "<errorCode>" that holds only ASCII digits.
std::optional<std::string_view> first_error_code(std::string_view text) {
  constexpr std::string_view open = "<errorCode>", close = "</errorCode>";
  for (std::size_t at = text.find(open); at != std::string_view::npos;
       at = text.find(open, at + 1)) {
    std::size_t begin = at + open.size(), end = begin;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // The digits must be present and touch the closing tag, so "70x" or " 701" is passed over and
    // the next opening tag is tried.
    if (end > begin && text.substr(end).starts_with(close)) return text.substr(begin, end - begin);
  }
  return std::nullopt;
}

// Keeps the text of the first element of each wanted local name, whatever
// its namespace or prefix (renderers write them plain, prefixed or with
// attributes). The text is the character data directly inside the element.
class FirstTexts final : public XmlEvents {
 public:
  // The names are views, so their characters must outlive the reader. names_ is declared before
  // texts_ and is therefore filled when its size is read here.
  explicit FirstTexts(std::vector<std::string_view> names)
      : names_(std::move(names)), texts_(names_.size()) {}

  const std::optional<std::string>& found(std::size_t i) const { return texts_[i]; }

  void start(std::string_view, std::string_view local) override {
    // Inside a wanted element others are only counted, even one with a wanted name, so that their
    // end tags are not taken for its own.
    if (open_) {
      ++depth_;
      return;
    }
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (local == names_[i] && !texts_[i]) {
        texts_[i].emplace();
        // The pointer stays valid because texts_ keeps its size after construction.
        open_ = &*texts_[i];
        depth_ = 0;
        return;
      }
    }
  }
  void end() override {
    if (!open_) return;
    if (depth_ == 0) {
      open_ = nullptr;
    } else {
      --depth_;
    }
  }
  // The parser may deliver text in pieces, hence the append. For "7", a child holding "x", then
  // "01", depth_ is 1 during "x" and the result is "701".
  void text(std::string_view data) override {
    if (open_ && depth_ == 0) open_->append(data);
  }

 private:
  std::vector<std::string_view> names_;
  std::vector<std::optional<std::string>> texts_;
  std::string* open_ = nullptr;  // the text being gathered
  int depth_ = 0;                // elements open inside it
};

// Reads `answer` as XML into `reader`; false when it is not XML that may be
// read, or, with `whole`, when more than white space follows its root (a
// run of fragments, or a web server's page after it).
bool read_answer(std::string_view answer, FirstTexts& reader, bool whole = false) {
  try {
    std::size_t end = read_untrusted_xml(answer, MAX_SOAP_ANSWER_BYTES, "SOAP answer", reader);
    return !whole || answer.find_first_not_of(" \t\r\n", end) == std::string_view::npos;
  } catch (const XmlError&) {
    return false;
  }
}

std::string_view strip_xml_space(std::string_view text) {
  constexpr std::string_view space = " \t\r\n";
  std::size_t begin = text.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
  // Two spaces, "PLAYING" and a line feed give begin 2 and last 8, so 7 characters are kept. The
  // result is a view into `text`.
  return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The action and service type are inserted without escaping, just like `args`, so they must
// already be fit for a tag name and an attribute value.
std::string soap_body(std::string_view action, std::string_view args,
                      std::string_view service_type) {
  std::string body;
  body.reserve(300 + args.size());
  body += "<?xml version=\"1.0\"?>";
  body +=
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
  body += "<s:Body>";
  body += "<u:";
  body += action;
  body += " xmlns:u=\"";
  body += service_type;
  body += "\">";
  body += "<InstanceID>0</InstanceID>";
  body += args;
  body += "</u:";
  body += action;
  body += ">";
  body += "</s:Body></s:Envelope>";
  return body;
}

std::string soap_action_value(std::string_view action, std::string_view service_type) {
  std::string value = "\"";
  value += service_type;
  value += "#";
  value += action;
  value += "\"";
  return value;
}

std::string didl_lite_metadata(std::string_view url, std::string_view title,
                               std::optional<long long> size) {
  std::string didl =
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
      "<item id=\"0\" parentID=\"-1\" restricted=\"1\">";
  // Built by appending: GCC 12 at -O3 warns wrongly (-Wrestrict) on a
  // literal added to a temporary string.
  didl += "<dc:title>";
  didl += xml_escape(title);
  didl += "</dc:title>";
  didl += "<upnp:class>object.item.videoItem</upnp:class>";
  didl += "<res protocolInfo=\"http-get:*:video/mp4:";
  didl += DLNA_VIDEO_FEATURES;
  didl += "\"";
  if (size) {
    didl += " size=\"";
    didl += std::to_string(*size);
    didl += "\"";
  }
  didl += ">";
  didl += xml_escape(url);
  didl += "</res>";
  didl += "</item></DIDL-Lite>";
  return didl;
}

std::string set_uri_arguments(std::string_view url, std::string_view title,
                              std::optional<long long> size) {
  return "<CurrentURI>" + xml_escape(url) + "</CurrentURI>" + "<CurrentURIMetaData>" +
         xml_escape(didl_lite_metadata(url, title, size)) + "</CurrentURIMetaData>";
}

std::optional<std::string> find_transport_state(std::string_view answer) {
  FirstTexts reader({"CurrentTransportState"});
  if (!read_answer(answer, reader) || !reader.found(0)) return std::nullopt;
  return std::string(strip_xml_space(*reader.found(0)));
}

std::optional<std::string> find_answer_text(std::string_view answer, std::string_view name) {
  FirstTexts reader({name});
  if (!read_answer(answer, reader) || !reader.found(0)) return std::nullopt;
  return std::string(strip_xml_space(*reader.found(0)));
}

UpnpErrorParts upnp_error_parts(std::string_view answer) {
  UpnpErrorParts parts;
  FirstTexts reader({"errorCode", "errorDescription"});
  if (read_answer(answer, reader, true)) {
    if (reader.found(0)) {
      std::string_view code = strip_xml_space(*reader.found(0));
      bool digits = !code.empty() && code.find_first_not_of("0123456789") == std::string_view::npos;
      if (digits) parts.code = std::string(code);
    }
    if (reader.found(1)) parts.description = std::string(strip_xml_space(*reader.found(1)));
    return parts;
  }
  // Not XML (cut at the size limit, or a web server's own page): search the text.
  if (auto code = first_error_code(answer)) parts.code = std::string(*code);
  if (auto description = first_enclosed(answer, "<errorDescription>", "</errorDescription>")) {
    parts.description = std::string(*description);
  }
  return parts;
}

std::optional<long> upnp_error_code(std::string_view answer) {
  auto digits = upnp_error_parts(answer).code;
  // Nine digits give at most 999999999, which fits a 32-bit long; ten could overflow it. Leading
  // zeros count towards the length.
  if (!digits || digits->size() > 9) return std::nullopt;
  long code = 0;
  for (char c : *digits) code = code * 10 + (c - '0');
  return code;
}

std::string upnp_error_message(std::string_view action, std::string_view answer) {
  UpnpErrorParts parts = upnp_error_parts(answer);
  std::string message(action);
  message += ": UPnP error ";
  // Only an unset part becomes the placeholder; an empty description is written as nothing.
  message += parts.code ? *parts.code : UPNP_MISSING_PART;
  message += " ";
  message += parts.description ? *parts.description : UPNP_MISSING_PART;
  return message;
}

}  // namespace lumeway
