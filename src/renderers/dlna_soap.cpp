#include "renderers/dlna_soap.h"

#include <cstddef>

#include "renderers/untrusted_xml.h"

namespace lumeway {
namespace {

// The text after the first `open` that reaches `close` without crossing a
// line feed (the shortest such run). Linear: each start reuses the positions
// of the next closing tag and line feed found for an earlier start.
std::optional<std::string_view> first_enclosed(std::string_view text, std::string_view open,
                                               std::string_view close) {
  std::size_t next_close = 0, next_lf = 0;
  bool close_known = false, lf_known = false;
  for (std::size_t at = text.find(open); at != std::string_view::npos;
       at = text.find(open, at + 1)) {
    std::size_t from = at + open.size();
    if (!close_known || (next_close != std::string_view::npos && next_close < from)) {
      next_close = text.find(close, from);
      close_known = true;
    }
    if (next_close == std::string_view::npos) return std::nullopt;
    if (!lf_known || (next_lf != std::string_view::npos && next_lf < from)) {
      next_lf = text.find('\n', from);
      lf_known = true;
    }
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
    if (end > begin && text.substr(end).starts_with(close)) return text.substr(begin, end - begin);
  }
  return std::nullopt;
}

// Keeps the text of the first CurrentTransportState element, whatever its
// namespace or prefix (renderers write it plain, prefixed or with attributes).
class TransportStateReader final : public XmlEvents {
 public:
  std::optional<std::string> state;

  void start(std::string_view, std::string_view local) override {
    if (inside_) ++depth_;
    if (!state && local == "CurrentTransportState") {
      state.emplace();
      inside_ = true;
      depth_ = 0;
    }
  }
  void end() override {
    if (!inside_) return;
    if (depth_ == 0) {
      inside_ = false;
      done_ = true;
    } else {
      --depth_;
    }
  }
  void text(std::string_view data) override {
    if (inside_ && depth_ == 0 && !done_) state->append(data);
  }

 private:
  bool inside_ = false;
  bool done_ = false;
  int depth_ = 0;  // elements open inside it
};

std::string_view strip_xml_space(std::string_view text) {
  constexpr std::string_view space = " \t\r\n";
  std::size_t begin = text.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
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

std::string didl_lite_metadata(std::string_view url, std::string_view title) {
  std::string didl =
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
      "<item id=\"0\" parentID=\"-1\" restricted=\"1\">";
  didl += "<dc:title>" + xml_escape(title) + "</dc:title>";
  didl += "<upnp:class>object.item.videoItem</upnp:class>";
  didl += "<res protocolInfo=\"http-get:*:video/mp4:*\">" + xml_escape(url) + "</res>";
  didl += "</item></DIDL-Lite>";
  return didl;
}

std::string set_uri_arguments(std::string_view url, std::string_view title) {
  return "<CurrentURI>" + xml_escape(url) + "</CurrentURI>" + "<CurrentURIMetaData>" +
         xml_escape(didl_lite_metadata(url, title)) + "</CurrentURIMetaData>";
}

std::optional<std::string> find_transport_state(std::string_view answer) {
  TransportStateReader reader;
  try {
    read_untrusted_xml(answer, MAX_SOAP_ANSWER_BYTES, "SOAP answer", reader);
  } catch (const XmlError&) {
    return std::nullopt;
  }
  if (!reader.state) return std::nullopt;
  return std::string(strip_xml_space(*reader.state));
}

std::optional<long> upnp_error_code(std::string_view answer) {
  auto digits = first_error_code(answer);
  if (!digits || digits->size() > 9) return std::nullopt;
  long code = 0;
  for (char c : *digits) code = code * 10 + (c - '0');
  return code;
}

std::string upnp_error_message(std::string_view action, std::string_view answer) {
  auto code = first_error_code(answer);
  auto description = first_enclosed(answer, "<errorDescription>", "</errorDescription>");
  std::string message(action);
  message += ": UPnP error ";
  message += code ? *code : UPNP_MISSING_PART;
  message += " ";
  message += description ? *description : UPNP_MISSING_PART;
  return message;
}

}  // namespace lumeway
