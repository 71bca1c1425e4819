// DlnaRenderer's status, seek and volume against a renderer on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/coded_error.h"
#include "dlna_fake_renderer.h"
#include "dlna_playback_texts.h"
#include "renderers/dlna_renderer.h"
#include "support/error_code.h"

namespace lumeway {
namespace {

using namespace lumeway::testing;

// A renderer on loopback whose answers a test sets; every request recorded.
struct Renderer {
  // Held for the whole of answer(), so one answer is made up at a time.
  std::mutex mu;
  std::string description = DESCRIPTION;
  std::string state = "PLAYING";
  // An entry here wins over the built-in answers below. The key is the SOAP action for a POST and
  // the path for other requests, such as "GetVolume" or "/dev/rc.xml".
  std::map<std::string, CannedResponse> answers;  // by path or SOAP action
  std::string avt_scpd = scpd({"Play", "Stop", "Pause", "Seek"}, "");
  std::string rc_scpd =
      scpd({"GetVolume", "SetVolume"},
           variable("Volume", "<allowedValueRange><maximum>50</maximum></allowedValueRange>"));

  // Looks for an answer from the specific to the general: the test's own entry, the three
  // documents by path, the SOAP queries with real content, then an empty success for any other
  // POST and 404 for the rest.
  CannedResponse answer(const RecordedRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    std::string key = r.method == "POST" ? r.soap_action() : r.target;
    if (auto it = answers.find(key); it != answers.end()) return it->second;
    if (r.target == "/dev/desc.xml") return {200, description};
    if (r.target == "/upnp/avt.xml") return {200, avt_scpd};
    // DESCRIPTION names this document as "rc.xml", which resolves against /dev/desc.xml to
    // /dev/rc.xml.
    if (r.target == "/dev/rc.xml") return {200, rc_scpd};
    if (key == "GetTransportInfo") return {200, testing::transport_info_answer(state)};
    if (key == "GetPositionInfo") return {200, position_answer("0:01:23", "0:04:05")};
    if (key == "GetVolume") return {200, volume_answer("20")};
    // Seek and SetVolume end up here. Unknown actions succeed as well, so a test has to look at
    // traffic() to learn what was really sent.
    if (r.method == "POST") return {200, envelope("<u:" + key + "Response/>")};
    return {404, ""};
  }
};

struct DlnaPlaybackTest : ::testing::Test {
  // Declared before the server, whose handler uses it: members are destroyed in reverse order, so
  // the server is gone before the answers are.
  Renderer rx;
  FakeRenderer server{[this](const RecordedRequest& r) { return rx.answer(r); }};

  // Each call fetches the description again and starts without a remembered SCPD, so changes to rx
  // made before the call take effect.
  std::unique_ptr<DlnaRenderer> make_tv() {
    return std::make_unique<DlnaRenderer>(server.url("/dev/desc.xml"));
  }
  // "<METHOD> <target or action>" of each request after the description.
  std::vector<std::string> traffic() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      // Every fetch of the description is skipped, so making a second renderer adds nothing to the
      // list.
      if (r.target == "/dev/desc.xml") continue;
      out.push_back(r.method + " " + (r.method == "POST" ? r.soap_action() : r.target));
    }
    return out;
  }
};

using test::expect_coded_error;

TEST_F(DlnaPlaybackTest, StatusAsksThreeThingsAndReadsTheVolumeScaleOnce) {
  auto tv = make_tv();
  EXPECT_TRUE(tv->has_rendering_control());
  // The second round shows what is remembered: it repeats the three SOAP queries but not the GET
  // of the SCPD.
  for (int i = 0; i < 2; ++i) {
    PlaybackStatus s = tv->playback_status();
    EXPECT_EQ(s.state, "PLAYING");
    EXPECT_EQ(s.position, 83);
    EXPECT_EQ(s.duration, 245);
    EXPECT_EQ(s.volume, 0.4);  // 20 of the SCPD's 50
  }
  // The SCPD is fetched late, just before the first GetVolume, and not on construction;
  // has_rendering_control() above needed no request for its answer.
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
  // A 500 with an errorCode is how a renderer refuses an action; both refusals are swallowed by
  // playback_status.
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
  // The level is 20 and the fallback scale 100, hence 0.2; with the usual SCPD's 50 it would be
  // 0.4.
  EXPECT_EQ(make_tv()->playback_status().volume, 0.2);
  // The entry is keyed by path and overrides rc_scpd. A new renderer is needed, because the SCPD
  // is read once for each.
  rx.answers["/dev/rc.xml"] = {404, ""};
  EXPECT_EQ(make_tv()->playback_status().volume, 0.2);
}

TEST_F(DlnaPlaybackTest, WithoutRenderingControlThereIsNoVolume) {
  // This description lists AVTransport alone and gives no SCPD address for it.
  rx.description = testing::simple_description("/upnp/control/avt");
  auto tv = make_tv();
  EXPECT_FALSE(tv->has_rendering_control());
  EXPECT_EQ(tv->playback_status().volume, std::nullopt);
  expect_coded_error([&] { tv->set_volume(0.5); }, "this TV cannot do that", "device_unsupported");
  // Both requests come from playback_status: it leaves out GetVolume, and set_volume refuses
  // before sending anything.
  EXPECT_EQ(traffic(), (std::vector<std::string>{"POST GetTransportInfo", "POST GetPositionInfo"}));
  // With no SCPD to say otherwise, a seek is tried.
  tv->seek(10);
  EXPECT_EQ(traffic().back(), "POST Seek");
}

TEST_F(DlnaPlaybackTest, SeekSendsWholeSecondsWhilePlaying) {
  auto tv = make_tv();
  tv->seek(83.9);
  rx.state = "PAUSED_PLAYBACK";
  // 100 hours less half a second is 359999.5 s; cut to 359999 that is 99 * 3600 + 59 * 60 + 59, or
  // 99:59:59. Rounding would have given 100:00:00.
  tv->seek(3600 * 100 - 0.5);
  // The SCPD is read before the first seek only, but the state is asked before each one, since it
  // can change in between.
  EXPECT_EQ(traffic(),
            (std::vector<std::string>{"GET /upnp/avt.xml", "POST GetTransportInfo", "POST Seek",
                                      "POST GetTransportInfo", "POST Seek"}));
  auto requests = server.requests();
  // Index 3 counts the description, which traffic() leaves out: description, SCPD,
  // GetTransportInfo, Seek.
  EXPECT_NE(requests[3].body.find("<Unit>REL_TIME</Unit><Target>0:01:23</Target>"),
            std::string::npos);
  EXPECT_NE(requests.back().body.find("<Target>99:59:59</Target>"), std::string::npos);
  EXPECT_EQ(requests.back().target, "/upnp/control/avt");
}

TEST_F(DlnaPlaybackTest, SeekWithNothingPlayingOrNoSeekAction) {
  auto tv = make_tv();
  for (const char* word : {"STOPPED", "NO_MEDIA_PRESENT"}) {
    // Both words mean that nothing is loaded or running, so seek stops after asking the state; the
    // count of Seek at the end confirms it.
    rx.state = word;
    expect_coded_error([&] { tv->seek(10); }, "nothing is playing on this device",
                       "nothing_playing");
  }
  // With the state at PLAYING the Seek is sent, and the renderer's own code and description reach
  // the message.
  rx.answers["Seek"] = {500,
                        "<errorCode>711</errorCode><errorDescription>Illegal seek "
                        "target</errorDescription>"};
  rx.state = "PLAYING";
  expect_coded_error([&] { tv->seek(10); }, "Seek: UPnP error 711 Illegal seek target",
                     "playback_failed");

  // Affects just the renderer made next; the first one has already read its SCPD.
  rx.avt_scpd = scpd({"Play", "Stop"}, "");
  auto other = make_tv();
  expect_coded_error([&] { other->seek(10); }, "this TV cannot do that", "device_unsupported");
  // The second refusal comes from the remembered SCPD, without another GET.
  expect_coded_error([&] { other->seek(10); }, "this TV cannot do that", "device_unsupported");
  // The SCPD was asked once per renderer; nothing else reached the second.
  std::vector<std::string> t = traffic();
  EXPECT_EQ(std::count(t.begin(), t.end(), "GET /upnp/avt.xml"), 2);
  // The single Seek is the one refused with 711.
  EXPECT_EQ(std::count(t.begin(), t.end(), "POST Seek"), 1);
}

TEST_F(DlnaPlaybackTest, SetVolumeUsesTheScaleOfTheScpd) {
  auto tv = make_tv();
  // 0.3 of the SCPD's maximum of 50 is 15, and 1 is the full 50.
  tv->set_volume(0.3);
  tv->set_volume(1);
  tv->set_volume(0.01);  // 0.5 of 50 rounds away from zero
  auto requests = server.requests();
  std::vector<std::string> desired;
  for (const auto& r : requests) {
    if (r.soap_action() != "SetVolume") continue;
    EXPECT_EQ(r.target, "/upnp/control/rc");
    auto from = r.body.find("<Channel>Master</Channel><DesiredVolume>");
    // Has to end the test on failure: adding 40 to npos would wrap round and cut from the wrong
    // place.
    ASSERT_NE(from, std::string::npos) << r.body;
    // 40 is the length of the text searched for: 25 characters for the Channel element and 15 for
    // the opening DesiredVolume tag. The number runs from there to the next tag.
    desired.push_back(r.body.substr(from + 40, r.body.find('<', from + 40) - from - 40));
  }
  EXPECT_EQ(desired, (std::vector<std::string>{"15", "50", "1"}));
  // Setting a volume needs the scale as well, so the SCPD is read before the first SetVolume.
  EXPECT_EQ(traffic().front(), "GET /dev/rc.xml");
}

}  // namespace
}  // namespace lumeway
