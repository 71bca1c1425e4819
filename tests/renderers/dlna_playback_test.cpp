// Seeking, volume and position on a DLNA renderer: the SOAP texts, the
// service descriptions, and DlnaRenderer against a renderer on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/coded_error.h"
#include "dlna_fake_renderer.h"
#include "renderers/dlna_playback_soap.h"
#include "renderers/dlna_renderer.h"
#include "renderers/dlna_services.h"
#include "renderers/dlna_soap.h"
#include "renderers/untrusted_xml.h"
#include "support/error_code.h"

namespace lumeway {
namespace {

using testing::CannedResponse;
using testing::FakeRenderer;
using testing::RecordedRequest;

const std::string RC = "urn:schemas-upnp-org:service:RenderingControl:1";

std::string envelope(const std::string& inner) {
  return "<?xml version=\"1.0\"?><s:Envelope "
         "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" +
         inner + "</s:Body></s:Envelope>";
}

std::string position_answer(const std::string& rel, const std::string& duration) {
  return envelope(
      "<u:GetPositionInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
      "<Track>1</Track><TrackDuration>" +
      duration + "</TrackDuration><RelTime>" + rel +
      "</RelTime><AbsTime>NOT_IMPLEMENTED</AbsTime></u:GetPositionInfoResponse>");
}

std::string volume_answer(const std::string& volume) {
  return envelope("<u:GetVolumeResponse xmlns:u=\"" + RC + "\"><CurrentVolume>" + volume +
                  "</CurrentVolume></u:GetVolumeResponse>");
}

TEST(DlnaPlaybackSoap, BodiesAreExactBytes) {
  const std::string head =
      "<?xml version=\"1.0\"?>"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
  const std::string tail = "</s:Body></s:Envelope>";
  EXPECT_EQ(soap_body("Seek", seek_arguments(83.7)),
            head +
                "<u:Seek xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
                "<InstanceID>0</InstanceID><Unit>REL_TIME</Unit><Target>0:01:23</Target>"
                "</u:Seek>" +
                tail);
  EXPECT_EQ(soap_body("GetPositionInfo", ""),
            head +
                "<u:GetPositionInfo xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
                "<InstanceID>0</InstanceID></u:GetPositionInfo>" +
                tail);
  EXPECT_EQ(soap_body("GetVolume", MASTER_CHANNEL_ARGUMENTS, RC),
            head + "<u:GetVolume xmlns:u=\"" + RC +
                "\"><InstanceID>0</InstanceID><Channel>Master</Channel></u:GetVolume>" + tail);
  EXPECT_EQ(soap_body("SetVolume", set_volume_arguments(40), RC),
            head + "<u:SetVolume xmlns:u=\"" + RC +
                "\"><InstanceID>0</InstanceID><Channel>Master</Channel>"
                "<DesiredVolume>40</DesiredVolume></u:SetVolume>" +
                tail);
  EXPECT_EQ(soap_action_value("SetVolume", RC), "\"" + RC + "#SetVolume\"");
}

TEST(DlnaPlaybackSoap, ReadsPositionAndVolumeAnswers) {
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
  EXPECT_EQ(read_position_info("not xml").position, std::nullopt);

  EXPECT_EQ(read_volume_level(volume_answer("40"), 100), 0.4);
  EXPECT_EQ(read_volume_level(volume_answer(" 15 "), 50), 0.3);
  EXPECT_EQ(read_volume_level(volume_answer("0"), 100), 0.0);
  EXPECT_EQ(read_volume_level(volume_answer("120"), 100), 1.0);  // above the maximum
  for (const char* bad : {"-1", "", "4.5", "loud"}) {
    EXPECT_EQ(read_volume_level(volume_answer(bad), 100), std::nullopt) << bad;
  }
  EXPECT_EQ(read_volume_level(envelope("<x/>"), 100), std::nullopt);
}

// gmediarender's way of writing both descriptions, shortened.
const std::string DESCRIPTION =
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

std::string scpd(const std::vector<std::string>& actions, const std::string& variables) {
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

std::string variable(const std::string& name, const std::string& range) {
  return "<stateVariable sendEvents=\"no\"><name>" + name + "</name><dataType>ui2</dataType>" +
         range + "</stateVariable>";
}

TEST(DlnaServices, ListsServicesAndReadsScpds) {
  auto services = read_service_list(DESCRIPTION);
  ASSERT_EQ(services.size(), 3u);
  EXPECT_EQ(services[1].type, "urn:schemas-upnp-org:service:AVTransport:1");
  EXPECT_EQ(services[1].scpd_url, "/upnp/avt.xml");
  EXPECT_EQ(services[1].control_url, "/upnp/control/avt");
  EXPECT_EQ(services[2].scpd_url, "rc.xml");
  // Another namespace does not count, as for the rest of the description.
  EXPECT_TRUE(
      read_service_list("<root><service><serviceType>x</serviceType></service></root>").empty());

  EXPECT_TRUE(is_rendering_control_type(RC));
  EXPECT_TRUE(is_rendering_control_type("urn:schemas-upnp-org:service:RenderingControl:3"));
  EXPECT_FALSE(is_rendering_control_type("urn:schemas-upnp-org:service:RenderingControl:0"));
  EXPECT_FALSE(is_rendering_control_type(" " + RC));

  ServiceDescription avt = read_service_description(
      scpd({"Play", "Seek", "Stop"}, variable("RelativeTimePosition", "")));
  EXPECT_TRUE(avt.offers("Seek"));
  EXPECT_FALSE(avt.offers("Next"));
  EXPECT_EQ(avt.volume_maximum, std::nullopt);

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
  EXPECT_THROW(read_service_description("<scpd><actionList>"), XmlError);
}

// A renderer on loopback whose answers a test sets; every request recorded.
struct Renderer {
  std::mutex mu;
  std::string description = DESCRIPTION;
  std::string state = "PLAYING";
  std::map<std::string, CannedResponse> answers;  // by path or SOAP action
  std::string avt_scpd = scpd({"Play", "Stop", "Pause", "Seek"}, "");
  std::string rc_scpd =
      scpd({"GetVolume", "SetVolume"},
           variable("Volume", "<allowedValueRange><maximum>50</maximum></allowedValueRange>"));

  CannedResponse answer(const RecordedRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    std::string key = r.method == "POST" ? r.soap_action() : r.target;
    if (auto it = answers.find(key); it != answers.end()) return it->second;
    if (r.target == "/dev/desc.xml") return {200, description};
    if (r.target == "/upnp/avt.xml") return {200, avt_scpd};
    if (r.target == "/dev/rc.xml") return {200, rc_scpd};
    if (key == "GetTransportInfo") return {200, testing::transport_info_answer(state)};
    if (key == "GetPositionInfo") return {200, position_answer("0:01:23", "0:04:05")};
    if (key == "GetVolume") return {200, volume_answer("20")};
    if (r.method == "POST") return {200, envelope("<u:" + key + "Response/>")};
    return {404, ""};
  }
};

struct DlnaPlaybackTest : ::testing::Test {
  Renderer rx;
  FakeRenderer server{[this](const RecordedRequest& r) { return rx.answer(r); }};

  std::unique_ptr<DlnaRenderer> make_tv() {
    return std::make_unique<DlnaRenderer>(server.url("/dev/desc.xml"));
  }
  // "<METHOD> <target or action>" of each request after the description.
  std::vector<std::string> traffic() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      if (r.target == "/dev/desc.xml") continue;
      out.push_back(r.method + " " + (r.method == "POST" ? r.soap_action() : r.target));
    }
    return out;
  }
};

template <typename F>
void expect_tv_error(F&& f, const std::string& message, const std::string& code) {
  try {
    f();
    ADD_FAILURE() << "no failure, expected " << message;
  } catch (const CodedError& e) {
    EXPECT_EQ(e.what(), message);
    EXPECT_EQ(test::code_text(e), code);
  }
}

TEST_F(DlnaPlaybackTest, StatusAsksThreeThingsAndReadsTheVolumeScaleOnce) {
  auto tv = make_tv();
  EXPECT_TRUE(tv->has_rendering_control());
  for (int i = 0; i < 2; ++i) {
    PlaybackStatus s = tv->playback_status();
    EXPECT_EQ(s.state, "PLAYING");
    EXPECT_EQ(s.position, 83);
    EXPECT_EQ(s.duration, 245);
    EXPECT_EQ(s.volume, 0.4);  // 20 of the SCPD's 50
  }
  EXPECT_EQ(traffic(),
            (std::vector<std::string>{"POST GetTransportInfo", "POST GetPositionInfo",
                                      "GET /dev/rc.xml", "POST GetVolume", "POST GetTransportInfo",
                                      "POST GetPositionInfo", "POST GetVolume"}));
  auto requests = server.requests();
  EXPECT_EQ(requests.back().target, "/upnp/control/rc");
  EXPECT_EQ(requests.back().header("SOAPACTION"), "\"" + RC + "#GetVolume\"");
}

TEST_F(DlnaPlaybackTest, FailingPositionOrVolumeOnlyNullsThatMember) {
  auto tv = make_tv();
  rx.answers["GetPositionInfo"] = {500, "<errorCode>401</errorCode>"};
  rx.answers["GetVolume"] = {500, "<errorCode>401</errorCode>"};
  PlaybackStatus s = tv->playback_status();
  EXPECT_EQ(s.state, "PLAYING");
  EXPECT_EQ(s.position, std::nullopt);
  EXPECT_EQ(s.duration, std::nullopt);
  EXPECT_EQ(s.volume, std::nullopt);

  // The state is what "status" is for: its failure fails the whole.
  rx.answers["GetTransportInfo"] = {500, "<errorCode>501</errorCode>"};
  EXPECT_THROW(tv->playback_status(), UpnpError);
}

TEST_F(DlnaPlaybackTest, VolumeScaleIs100WithoutAnScpdOrAMaximum) {
  rx.rc_scpd = scpd({"GetVolume"}, variable("Volume", ""));
  EXPECT_EQ(make_tv()->playback_status().volume, 0.2);
  rx.answers["/dev/rc.xml"] = {404, ""};
  EXPECT_EQ(make_tv()->playback_status().volume, 0.2);
}

TEST_F(DlnaPlaybackTest, WithoutRenderingControlThereIsNoVolume) {
  rx.description = testing::simple_description("/upnp/control/avt");
  auto tv = make_tv();
  EXPECT_FALSE(tv->has_rendering_control());
  EXPECT_EQ(tv->playback_status().volume, std::nullopt);
  expect_tv_error([&] { tv->set_volume(0.5); }, "this TV cannot do that", "device_unsupported");
  EXPECT_EQ(traffic(), (std::vector<std::string>{"POST GetTransportInfo", "POST GetPositionInfo"}));
  // With no SCPD to say otherwise, a seek is tried.
  tv->seek(10);
  EXPECT_EQ(traffic().back(), "POST Seek");
}

TEST_F(DlnaPlaybackTest, SeekSendsWholeSecondsWhilePlaying) {
  auto tv = make_tv();
  tv->seek(83.9);
  rx.state = "PAUSED_PLAYBACK";
  tv->seek(3600 * 100 - 0.5);
  EXPECT_EQ(traffic(),
            (std::vector<std::string>{"GET /upnp/avt.xml", "POST GetTransportInfo", "POST Seek",
                                      "POST GetTransportInfo", "POST Seek"}));
  auto requests = server.requests();
  EXPECT_NE(requests[3].body.find("<Unit>REL_TIME</Unit><Target>0:01:23</Target>"),
            std::string::npos);
  EXPECT_NE(requests.back().body.find("<Target>99:59:59</Target>"), std::string::npos);
  EXPECT_EQ(requests.back().target, "/upnp/control/avt");
}

TEST_F(DlnaPlaybackTest, SeekWithNothingPlayingOrNoSeekAction) {
  auto tv = make_tv();
  for (const char* word : {"STOPPED", "NO_MEDIA_PRESENT"}) {
    rx.state = word;
    expect_tv_error([&] { tv->seek(10); }, "nothing is playing on this device", "nothing_playing");
  }
  rx.answers["Seek"] = {500,
                        "<errorCode>711</errorCode><errorDescription>Illegal seek "
                        "target</errorDescription>"};
  rx.state = "PLAYING";
  expect_tv_error([&] { tv->seek(10); }, "Seek: UPnP error 711 Illegal seek target",
                  "playback_failed");

  rx.avt_scpd = scpd({"Play", "Stop"}, "");
  auto other = make_tv();
  expect_tv_error([&] { other->seek(10); }, "this TV cannot do that", "device_unsupported");
  expect_tv_error([&] { other->seek(10); }, "this TV cannot do that", "device_unsupported");
  // The SCPD was asked once per renderer; nothing else reached the second.
  std::vector<std::string> t = traffic();
  EXPECT_EQ(std::count(t.begin(), t.end(), "GET /upnp/avt.xml"), 2);
  EXPECT_EQ(std::count(t.begin(), t.end(), "POST Seek"), 1);
}

TEST_F(DlnaPlaybackTest, SetVolumeUsesTheScaleOfTheScpd) {
  auto tv = make_tv();
  tv->set_volume(0.3);
  tv->set_volume(1);
  tv->set_volume(0.01);  // 0.5 of 50 rounds away from zero
  auto requests = server.requests();
  std::vector<std::string> desired;
  for (const auto& r : requests) {
    if (r.soap_action() != "SetVolume") continue;
    EXPECT_EQ(r.target, "/upnp/control/rc");
    auto from = r.body.find("<Channel>Master</Channel><DesiredVolume>");
    ASSERT_NE(from, std::string::npos) << r.body;
    desired.push_back(r.body.substr(from + 40, r.body.find('<', from + 40) - from - 40));
  }
  EXPECT_EQ(desired, (std::vector<std::string>{"15", "50", "1"}));
  EXPECT_EQ(traffic().front(), "GET /dev/rc.xml");
}

}  // namespace
}  // namespace lumeway
