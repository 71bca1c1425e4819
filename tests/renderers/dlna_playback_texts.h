// SOAP answers, device descriptions and SCPDs as renderers write them, for
// the tests of seeking, volume and position.
#pragma once

#include <string>
#include <vector>

namespace lumeway::testing {

// Has to stay above DESCRIPTION, which is built from it during static initialization.
inline const std::string RC = "urn:schemas-upnp-org:service:RenderingControl:1";

// The inner text is inserted without escaping, so a test can pass elements as well as broken
// content.
inline std::string envelope(const std::string& inner) {
  return "<?xml version=\"1.0\"?><s:Envelope "
         "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" +
         inner + "</s:Body></s:Envelope>";
}

// The arguments come as position, then duration, but the answer holds the duration first. AbsTime
// is fixed to a word that is no time, so a reader that took it for RelTime would find no position.
inline std::string position_answer(const std::string& rel, const std::string& duration) {
  return envelope(
      "<u:GetPositionInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
      "<Track>1</Track><TrackDuration>" +
      duration + "</TrackDuration><RelTime>" + rel +
      "</RelTime><AbsTime>NOT_IMPLEMENTED</AbsTime></u:GetPositionInfoResponse>");
}

// The level goes in as raw text, which lets tests send padded, empty or non-numeric values.
inline std::string volume_answer(const std::string& volume) {
  return envelope("<u:GetVolumeResponse xmlns:u=\"" + RC + "\"><CurrentVolume>" + volume +
                  "</CurrentVolume></u:GetVolumeResponse>");
}

// gmediarender's way of writing both descriptions, shortened.
inline const std::string DESCRIPTION =
    "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
    "<friendlyName>Fake TV</friendlyName><serviceList>"
    "<service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>"
    "<controlURL>/upnp/control/cm</controlURL><SCPDURL>/upnp/cm.xml</SCPDURL></service>"
    "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
    "<SCPDURL>/upnp/avt.xml</SCPDURL><controlURL>/upnp/control/avt</controlURL></service>"
    "<service><serviceType>" +
    RC +
    "</serviceType><SCPDURL>rc.xml</SCPDURL>"
    "<controlURL>/upnp/control/rc</controlURL></service>"
    "</serviceList></device></root>";

// Each action also carries an argument with a name element of its own, as real SCPDs do, so a
// reader has to tell the action's name from the one nested deeper. The variables are ready-made
// XML, usually from variable().
inline std::string scpd(const std::vector<std::string>& actions, const std::string& variables) {
  std::string xml =
      "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
      "<specVersion><major>1</major></specVersion><actionList>";
  for (const auto& a : actions) {
    xml += "<action><name>" + a +
           "</name><argumentList><argument><name>InstanceID</name></argument></argumentList>"
           "</action>";
  }
  return xml + "</actionList><serviceStateTable>" + variables + "</serviceStateTable></scpd>";
}

// The range is inserted as XML after the data type; an empty one leaves a variable that declares
// no limits.
inline std::string variable(const std::string& name, const std::string& range) {
  return "<stateVariable sendEvents=\"no\"><name>" + name + "</name><dataType>ui2</dataType>" +
         range + "</stateVariable>";
}

}  // namespace lumeway::testing
