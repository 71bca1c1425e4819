// The SOAP texts of seeking, volume and position, and the service
// descriptions that say what a renderer offers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dlna_playback_texts.h"
#include "renderers/dlna_playback_soap.h"
#include "renderers/dlna_services.h"
#include "renderers/dlna_soap.h"
#include "renderers/untrusted_xml.h"

namespace lumeway {
namespace {

using namespace lumeway::testing;

// Bodies are compared as whole strings, so a change of white space, attribute order or argument
// order in soap_body fails here even where the XML would mean the same.
TEST(DlnaPlaybackSoap, BodiesAreExactBytes) {
  const std::string head =
      "<?xml version=\"1.0\"?>"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
  const std::string tail = "</s:Body></s:Envelope>";
  // The fraction is dropped, not rounded: 83.7 s is sent as 0:01:23, where rounding would give
  // 0:01:24. Hours take one digit here, minutes and seconds are padded to two.
  EXPECT_EQ(soap_body("Seek", seek_arguments(83.7)),
            head +
                "<u:Seek xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
                "<InstanceID>0</InstanceID><Unit>REL_TIME</Unit><Target>0:01:23</Target>"
                "</u:Seek>" +
                tail);
  // Empty arguments still give an InstanceID, because soap_body writes that element itself;
  // callers pass just what follows it.
  EXPECT_EQ(soap_body("GetPositionInfo", ""),
            head +
                "<u:GetPositionInfo xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
                "<InstanceID>0</InstanceID></u:GetPositionInfo>" +
                tail);
  // The third argument replaces the service type in the namespace of the action. Without it the
  // type is AVTransport:1, as in the two calls above.
  EXPECT_EQ(soap_body("GetVolume", MASTER_CHANNEL_ARGUMENTS, RC),
            head + "<u:GetVolume xmlns:u=\"" + RC +
                "\"><InstanceID>0</InstanceID><Channel>Master</Channel></u:GetVolume>" + tail);
  EXPECT_EQ(soap_body("SetVolume", set_volume_arguments(40), RC),
            head + "<u:SetVolume xmlns:u=\"" + RC +
                "\"><InstanceID>0</InstanceID><Channel>Master</Channel>"
                "<DesiredVolume>40</DesiredVolume></u:SetVolume>" +
                tail);
  // The double quotes belong to the header's value and are not added later by the sender.
  EXPECT_EQ(soap_action_value("SetVolume", RC), "\"" + RC + "#SetVolume\"");
}

TEST(DlnaPlaybackSoap, ReadsPositionAndVolumeAnswers) {
  // An empty optional means the answer gave no usable time. 0:04:05 is 4 * 60 + 5 = 245 s. Zero is
  // kept as a position, since playback can stand at the start, and minutes or seconds of one digit
  // (1:2:3) are rejected.
  struct Position {
    std::string rel, duration;
    std::optional<double> position_s, duration_s;
  } positions[] = {
      {"0:01:23", "0:04:05", 83, 245},
      {"0:00:07.250", "0:00:20.000", 7.25, 20},
      {"NOT_IMPLEMENTED", "NOT_IMPLEMENTED", std::nullopt, std::nullopt},
      {"0:00:00", "0:00:00", 0, std::nullopt},  // a zero duration is none
      {"", "", std::nullopt, std::nullopt},
      {"garbage", "1:2:3", std::nullopt, std::nullopt},
  };
  for (const auto& c : positions) {
    SCOPED_TRACE(c.rel + " / " + c.duration);
    PositionInfo info = read_position_info(position_answer(c.rel, c.duration));
    EXPECT_EQ(info.position, c.position_s);
    EXPECT_EQ(info.duration, c.duration_s);
  }
  // Text that is not XML gives empty members here instead of an exception.
  EXPECT_EQ(read_position_info("not xml").position, std::nullopt);

  // The level is divided by the maximum passed in: 40 of 100 is 0.4 and, with the white space
  // trimmed, 15 of 50 is 0.3.
  EXPECT_EQ(read_volume_level(volume_answer("40"), 100), 0.4);
  EXPECT_EQ(read_volume_level(volume_answer(" 15 "), 50), 0.3);
  EXPECT_EQ(read_volume_level(volume_answer("0"), 100), 0.0);
  EXPECT_EQ(read_volume_level(volume_answer("120"), 100), 1.0);  // above the maximum
  // A negative level is rejected, not clamped to 0 as one above the maximum is clamped to 1;
  // fractions and words are rejected too.
  for (const char* bad : {"-1", "", "4.5", "loud"}) {
    EXPECT_EQ(read_volume_level(volume_answer(bad), 100), std::nullopt) << bad;
  }
  EXPECT_EQ(read_volume_level(envelope("<x/>"), 100), std::nullopt);
}

TEST(DlnaServices, ListsServicesAndReadsScpds) {
  auto services = read_service_list(DESCRIPTION);
  // An ASSERT, since the indexing below would run past the end of a shorter list.
  ASSERT_EQ(services.size(), 3u);
  EXPECT_EQ(services[1].type, "urn:schemas-upnp-org:service:AVTransport:1");
  EXPECT_EQ(services[1].scpd_url, "/upnp/avt.xml");
  EXPECT_EQ(services[1].control_url, "/upnp/control/avt");
  // Addresses are kept as the description writes them; a relative one is not resolved at this
  // stage.
  EXPECT_EQ(services[2].scpd_url, "rc.xml");
  // Another namespace does not count, as for the rest of the description.
  EXPECT_TRUE(
      read_service_list("<root><service><serviceType>x</serviceType></service></root>").empty());

  // Versions from 1 up are accepted and 0 is not. The type is matched as it stands, so a leading
  // space makes it fail.
  EXPECT_TRUE(is_rendering_control_type(RC));
  EXPECT_TRUE(is_rendering_control_type("urn:schemas-upnp-org:service:RenderingControl:3"));
  EXPECT_FALSE(is_rendering_control_type("urn:schemas-upnp-org:service:RenderingControl:0"));
  EXPECT_FALSE(is_rendering_control_type(" " + RC));

  ServiceDescription avt = read_service_description(
      scpd({"Play", "Seek", "Stop"}, variable("RelativeTimePosition", "")));
  EXPECT_TRUE(avt.offers("Seek"));
  EXPECT_FALSE(avt.offers("Next"));
  EXPECT_EQ(avt.volume_maximum, std::nullopt);

  // Without a usable positive maximum the field stays empty, which leaves the choice of a scale to
  // the caller.
  struct Case {
    std::string variables;
    std::optional<long> maximum;
  } cases[] = {
      {variable("Volume",
                "<allowedValueRange><minimum>0</minimum><maximum>50</maximum>"
                "<step>1</step></allowedValueRange>"),
       50},
      {variable("Volume", "<allowedValueRange><maximum> 255 </maximum></allowedValueRange>"), 255},
      {variable("Volume", ""), std::nullopt},
      {variable("Volume", "<allowedValueRange><maximum>0</maximum></allowedValueRange>"),
       std::nullopt},
      {variable("Volume", "<allowedValueRange><maximum>x</maximum></allowedValueRange>"),
       std::nullopt},
      // The maximum of another variable is not the volume's.
      {variable("Loudness", "<allowedValueRange><maximum>7</maximum></allowedValueRange>") +
           variable("Volume", ""),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variables);
    EXPECT_EQ(read_service_description(scpd({"GetVolume"}, c.variables)).volume_maximum, c.maximum);
  }
  // Truncated XML throws here, unlike in read_position_info, so a caller that wants to go on
  // without the SCPD has to catch it.
  EXPECT_THROW(read_service_description("<scpd><actionList>"), XmlError);
}

}  // namespace
}  // namespace lumeway
