// CastDevice against an in-process receiver that plays the default media
// receiver's part.
#include "renderers/cast_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/coded_error.h"
#include "cast_fake_receiver.h"
#include "renderers/device_factory.h"
#include "support/error_code.h"

namespace lumeway {
namespace {

using ::testing::ElementsAre;
using testing::FakeCastReceiver;
using testing::FakeFrame;
using Clock = std::chrono::steady_clock;

// The transport id that the fake's media application reports. The expected frames in the tests
// below spell it out as web-5, so a change here needs the same change there.
const std::string TRANSPORT = "web-5";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Short time-outs for everything but what a test sets itself.
CastDeviceTimings quick() {
  CastDeviceTimings t;
  t.conn.connect = 5;
  t.conn.handshake = 5;
  // An interval far longer than a test, so that no heartbeat lands behind the frame a test looks
  // at, as where it takes the last one from fake.frames().
  t.conn.heartbeat = 3600;
  t.request = 5;
  t.launch = 2;
  t.play = 2;
  return t;
}

// What the simulated receiver answers; change under `mu` only.
struct Receiver {
  // answer() takes this lock on the fake's thread and set() takes it on the test's. A std::mutex
  // is not recursive, so a change passed to set() must not call set() or answer() itself.
  std::mutex mu;
  // A LAUNCH that works turns this on, and nothing in the fake turns it off again. A test that
  // sets it beforehand spares the device the LAUNCH.
  bool running = false;
  bool launch_works = true;
  Json receiver_status;  // replaces the whole `status` when not null
  // The answer to a media GET_STATUS and to the commands alike. STOP, PAUSE, PLAY and SEEK do not
  // alter it, so a test that needs another player state has to set it.
  Json media = Json::array({{{"mediaSessionId", 7}, {"playerState", "PLAYING"}}});
  // One frame goes out per entry, in this order, for each LOAD. The session here is 8 where
  // `media` has 7, because a LOAD starts a new session. An empty list leaves the LOAD unanswered.
  std::vector<Json> load_answers{
      Json{{"type", "MEDIA_STATUS"},
           {"status", Json::array({{{"mediaSessionId", 8}, {"playerState", "PLAYING"}}})}}};
  std::vector<Json> media_broadcasts;  // sent before each media status answer
  Json volume;                         // added to the receiver's status when not null
  // Another value here becomes the type of a refusal; `volume_answer` works the same way for
  // SET_VOLUME.
  std::string seek_answer = "MEDIA_STATUS";
  std::string volume_answer = "RECEIVER_STATUS";

  template <typename F>
  void set(F&& change) {
    std::lock_guard<std::mutex> lock(mu);
    change();
  }

  // Reads the fields without locking, so the caller must hold `mu`, as answer() does.
  Json status_payload(const Json& id) {
    // A foreign application comes first in the list, so a device that took the first entry instead
    // of matching the appId would attach to web-other.
    Json apps = Json::array({{{"appId", "E8C28D3C"}, {"transportId", "web-other"}}});
    if (running) apps.push_back({{"appId", "CC1AD845"}, {"transportId", TRANSPORT}});
    Json status = receiver_status.is_null() ? Json{{"applications", apps}} : receiver_status;
    if (!volume.is_null()) status["volume"] = volume;
    return {{"requestId", id}, {"status", status}, {"type", "RECEIVER_STATUS"}};
  }

  // Turns one received frame into the frames to send back, in order; an empty list means silence.
  // The checks run from the particular to the general: LOAD, GET_STATUS and a refused SEEK must
  // come before the catch-all for the media namespace, which would otherwise answer them with a
  // plain status.
  std::vector<std::string> answer(const FakeFrame& f) {
    std::lock_guard<std::mutex> lock(mu);
    const Json& p = f.msg.payload;
    std::string type = p.value("type", "");
    Json id = p.contains("requestId") ? p["requestId"] : Json();
    auto reply = [&](const std::string& ns, const Json& payload) {
      // An answer travels the other way, so the request's destination becomes its source.
      return testing::cast_frame_from(f.msg.dst, f.msg.src, ns, payload);
    };
    if (f.msg.ns == NS_RECV && type == "GET_STATUS") return {reply(NS_RECV, status_payload(id))};
    if (f.msg.ns == NS_RECV && type == "LAUNCH") {
      // The error leaves `running` as it was, so a later status still shows no media application.
      if (!launch_works) return {reply(NS_RECV, {{"type", "LAUNCH_ERROR"}, {"requestId", id}})};
      running = true;
      return {reply(NS_RECV, status_payload(id))};
    }
    if (f.msg.ns == NS_MEDIA && type == "GET_STATUS") {
      std::vector<std::string> out;
      // The list is not emptied, so these broadcasts go out again with each further media
      // GET_STATUS.
      for (const Json& b : media_broadcasts) out.push_back(reply(NS_MEDIA, b));
      out.push_back(
          reply(NS_MEDIA, {{"type", "MEDIA_STATUS"}, {"status", media}, {"requestId", id}}));
      return out;
    }
    if (f.msg.ns == NS_MEDIA && type == "LOAD") {
      std::vector<std::string> out;
      // An answer without a requestId of its own answers this LOAD;
      // broadcasts carry requestId 0.
      for (Json a : load_answers) {
        // `a` is a copy, so the id is not kept in `load_answers`: a second LOAD with id 5 is
        // answered with 5 and not with the 3 of the first. An entry that is not an object is sent
        // as it stands.
        if (a.is_object() && !a.contains("requestId")) a["requestId"] = id;
        out.push_back(reply(NS_MEDIA, a));
      }
      return out;
    }
    if (f.msg.ns == NS_RECV && type == "SET_VOLUME") {
      // A refusal returns before the new level is stored, so the reported volume stays what it
      // was.
      if (volume_answer != "RECEIVER_STATUS")
        return {reply(NS_RECV, {{"type", volume_answer}, {"requestId", id}})};
      // Kept for later statuses too: after a SET_VOLUME with level 1, the next GET_STATUS reports
      // level 1.
      volume = p["volume"];
      return {reply(NS_RECV, status_payload(id))};
    }
    if (f.msg.ns == NS_MEDIA && type == "SEEK" && seek_answer != "MEDIA_STATUS") {
      return {reply(
          NS_MEDIA,
          {{"type", seek_answer}, {"reason", "INVALID_MEDIA_SESSION_ID"}, {"requestId", id}})};
    }
    if (f.msg.ns == NS_MEDIA) {  // STOP, PAUSE, PLAY, SEEK
      return {reply(NS_MEDIA, {{"type", "MEDIA_STATUS"}, {"status", media}, {"requestId", id}})};
    }
    // CONNECT ends up here, being in neither the receiver nor the media namespace, and gets no
    // answer.
    return {};
  }
};

// Joins the scripted receiver to a real socket server. A test sets `rx`, drives a CastDevice from
// device() against the fake's port, then compares the frames that arrived through sent().
struct CastDeviceTest : ::testing::Test {
  Receiver rx;  // outlives the fake, whose thread calls into it
  FakeCastReceiver fake;

  CastDeviceTest() {
    // Installed before a test body runs, so the first frame of a test already finds the handler.
    fake.set_handler([this](const FakeFrame& f) { return rx.answer(f); });
  }

  std::string location() const { return "cast://127.0.0.1:" + std::to_string(fake.port()); }

  std::unique_ptr<CastDevice> device(CastDeviceTimings t = quick()) {
    return std::make_unique<CastDevice>(location(), "Living room", "Chromecast", t);
  }

  // "<conn> <dst> <namespace tail> <payload>" for each frame but heartbeats.
  std::vector<std::string> sent(int conn = 1) {
    std::vector<std::string> out;
    for (const auto& f : fake.frames()) {
      // Connections count from 1, so a device that had to reconnect has its new frames under 2.
      if (f.conn != conn || f.msg.ns == NS_HEART) continue;
      // Keeps what follows the last dot, as "media" or "receiver". A namespace without a dot would
      // come out whole, since npos + 1 is 0.
      std::string ns = f.msg.ns.substr(f.msg.ns.rfind('.') + 1);
      out.push_back(f.msg.dst + " " + ns + " " + to_json_text(f.msg.payload));
    }
    return out;
  }
};

using test::expect_coded_error;

// The constructor alone does the parsing, without a connection. A port that is absent, empty or 0
// becomes 8009. The host is put in lower case, but not the zone after the percent sign, and
// location() gives back the text exactly as it came in.
TEST(CastDeviceLocation, TakesTheLocationApart) {
  struct Case {
    std::string location, host;
    std::uint16_t port;
  };
  for (const Case& c : std::vector<Case>{
           {"cast://192.168.1.20:8010", "192.168.1.20", 8010},
           {"cast://192.168.1.20", "192.168.1.20", 8009},
           {"cast://192.168.1.20:", "192.168.1.20", 8009},
           {"cast://192.168.1.20:0", "192.168.1.20", 8009},
           {"cast://TV.Local:65535/x", "tv.local", 65535},
           {"cast://[FE80::1]:8009", "fe80::1", 8009},
           {"cast://[::1]", "::1", 8009},
           {"cast://[FE80::1%Eth0]:8010", "fe80::1%Eth0", 8010},  // the zone names an interface
       }) {
    CastDevice d(c.location);
    EXPECT_EQ(d.host(), c.host) << c.location;
    EXPECT_EQ(d.port(), c.port) << c.location;
    EXPECT_EQ(d.location(), c.location);
  }
  // In turn: one above the largest 16-bit port, a trailing letter, a sign, a second colon outside
  // brackets, and a bracket that is not closed.
  for (const char* bad : {"cast://1.2.3.4:65536", "cast://1.2.3.4:80a", "cast://1.2.3.4:-1",
                          "cast://1.2.3.4:1:2", "cast://[::1"}) {
    EXPECT_THROW(CastDevice{bad}, std::invalid_argument) << bad;
  }
}

// An empty name falls back to the host, while a missing model stays empty. The factory has to pass
// name and model through to the same class.
TEST(CastDeviceLocation, AttributesAndFactory) {
  CastDevice bare("cast://10.0.0.9", "", std::nullopt);
  EXPECT_EQ(bare.name(), "10.0.0.9");
  EXPECT_EQ(bare.model_name(), "");
  EXPECT_EQ(bare.manufacturer(), "Google");

  auto d = make_cast_device("cast://10.0.0.9:8009", "Kitchen", "Chromecast Ultra");
  EXPECT_EQ(d->kind(), DeviceKind::cast);
  EXPECT_STREQ(d->kind_word(), "cast");
  EXPECT_EQ(d->name(), "Kitchen");
  EXPECT_EQ(d->model_name(), "Chromecast Ultra");
  EXPECT_TRUE(d->prefers_direct());
  EXPECT_EQ(d->max_short_side(), 720);
}

// The connection is made by the first operation, not by the constructor. That operation attaches
// to receiver-0, asks which applications run, attaches to the transport it finds, and asks that
// one for its media.
TEST_F(CastDeviceTest, CreatingSendsNothingAndStateFollowsTheOrder) {
  auto d = device();
  EXPECT_EQ(fake.connections(), 0);
  rx.set([&] { rx.running = true; });
  EXPECT_EQ(d->state(), "PLAYING");
  EXPECT_THAT(sent(), ElementsAre(R"(receiver-0 connection {"type": "CONNECT"})",
                                  R"(receiver-0 receiver {"type": "GET_STATUS", "requestId": 1})",
                                  R"(web-5 connection {"type": "CONNECT"})",
                                  R"(web-5 media {"type": "GET_STATUS", "requestId": 2})"));
  // The channel stays open and the transport stays attached.
  EXPECT_EQ(d->state(), "PLAYING");
  EXPECT_EQ(fake.connections(), 1);
  // Four frames from the first call and two from the second, which repeats the two GET_STATUS
  // requests with ids 3 and 4 but neither CONNECT.
  EXPECT_EQ(sent().size(), 6u);
  EXPECT_EQ(sent().back(), R"(web-5 media {"type": "GET_STATUS", "requestId": 4})");
}

// With `running` off, the status lists just the foreign application. The device must neither
// attach to web-other nor send it a media request.
TEST_F(CastDeviceTest, StateWithOnlyOtherApplicationsIsNoMedia) {
  auto d = device();
  EXPECT_EQ(d->state(), "NO_MEDIA_PRESENT");
  EXPECT_THAT(sent(), ElementsAre(R"(receiver-0 connection {"type": "CONNECT"})",
                                  R"(receiver-0 receiver {"type": "GET_STATUS", "requestId": 1})"));
}

// One device runs through the whole table, so each state() has to ask afresh and keep nothing from
// the case before. Unknown words, missing entries and members of the wrong kind come out as
// STOPPED and not as an exception.
TEST_F(CastDeviceTest, StateMapsPlayerStates) {
  auto d = device();
  rx.set([&] { rx.running = true; });
  struct Case {
    Json media;
    const char* word;
  };
  for (const Case& c : std::vector<Case>{
           {Json::array({{{"playerState", "PAUSED"}}}), "PAUSED_PLAYBACK"},
           {Json::array({{{"playerState", "BUFFERING"}}}), "TRANSITIONING"},
           {Json::array({{{"playerState", "IDLE"}, {"idleReason", "FINISHED"}}}), "STOPPED"},
           {Json::array({{{"playerState", "LOADING"}}}), "STOPPED"},
           {Json::array(), "STOPPED"},
           {Json::array({Json::object()}), "STOPPED"},
           // Members of the wrong kind.
           {Json(), "STOPPED"},
           {Json("PLAYING"), "STOPPED"},
           {Json::array({5}), "STOPPED"},
           {Json::array({{{"playerState", 3}}}), "STOPPED"},
       }) {
    rx.set([&] { rx.media = c.media; });
    EXPECT_EQ(d->state(), c.word) << to_json_text(c.media);
  }
}

// Position and duration come from the media status, the volume from the receiver status. That is
// why the volume is still known at the end, where no media application runs and the position is
// empty.
TEST_F(CastDeviceTest, StatusSaysPositionDurationAndVolume) {
  auto d = device();
  rx.set([&] {
    rx.running = true;
    rx.volume = {{"level", 0.25}, {"muted", false}};
    rx.media = Json::array({{{"mediaSessionId", 7},
                             {"playerState", "PAUSED"},
                             {"currentTime", 12.5},
                             {"media", {{"contentId", "http://v/clip.mp4"}, {"duration", 60.2}}}}});
  });
  PlaybackStatus s = d->playback_status();
  EXPECT_EQ(s.state, "PAUSED_PLAYBACK");
  // An exact comparison works here because a paused position is not moved on by the clock.
  EXPECT_EQ(s.position, 12.5);
  EXPECT_EQ(s.duration, 60.2);
  EXPECT_EQ(s.volume, 0.25);
  // The two requests that "state" makes, no more.
  EXPECT_THAT(sent(), ElementsAre(R"(receiver-0 connection {"type": "CONNECT"})",
                                  R"(receiver-0 receiver {"type": "GET_STATUS", "requestId": 1})",
                                  R"(web-5 connection {"type": "CONNECT"})",
                                  R"(web-5 media {"type": "GET_STATUS", "requestId": 2})"));

  // While playing, the position moves on from the status's own.
  rx.set([&] { rx.media[0]["playerState"] = "PLAYING"; });
  s = d->playback_status();
  ASSERT_TRUE(s.position);
  EXPECT_GE(*s.position, 12.5);
  // The position is 12.5 plus the time since the status, and this bound leaves one second for
  // that.
  EXPECT_LT(*s.position, 13.5);

  // What a receiver does not say, or says in a form that is not a number.
  rx.set([&] {
    rx.volume = {{"level", 2}};
    rx.media = Json::array({{{"mediaSessionId", 7},
                             {"playerState", "BUFFERING"},
                             {"currentTime", "12"},
                             {"media", {{"streamType", "LIVE"}, {"duration", nullptr}}}}});
  });
  s = d->playback_status();
  EXPECT_EQ(s.state, "TRANSITIONING");
  EXPECT_EQ(s.position, std::nullopt);
  EXPECT_EQ(s.duration, std::nullopt);
  // A level of 2 is brought down to 1.0. The text "12" and the null duration in the same answers
  // are left out instead of being converted.
  EXPECT_EQ(s.volume, 1.0);

  rx.set([&] {
    rx.running = false;
    rx.volume = {{"level", 0}};
  });
  s = d->playback_status();
  EXPECT_EQ(s.state, "NO_MEDIA_PRESENT");
  // Level 0 is a real value and must not be taken for a missing one.
  EXPECT_EQ(s.volume, 0.0);
  EXPECT_EQ(s.position, std::nullopt);
}

// Each seek first makes the two status requests to learn the current session, then sends SEEK. The
// first call gives five frames with its SEEK at index 4 and id 3; the second needs no CONNECT,
// gives three, and has its SEEK at index 7 with id 6. A whole number goes out as 10, not 10.0.
TEST_F(CastDeviceTest, SeekSendsTheExactTimeToTheSession) {
  auto d = device();
  rx.set([&] {
    rx.running = true;
    rx.media = Json::array({{{"mediaSessionId", 11}, {"playerState", "PAUSED"}}});
  });
  d->seek(10);
  d->seek(83.125);
  auto s = sent();
  ASSERT_EQ(s.size(), 8u);
  EXPECT_EQ(s[4], R"(web-5 media {"type": "SEEK", "mediaSessionId": 11, "currentTime": 10, )"
                  R"("requestId": 3})");
  EXPECT_EQ(s[7], R"(web-5 media {"type": "SEEK", "mediaSessionId": 11, "currentTime": 83.125, )"
                  R"("requestId": 6})");
  // Byte for byte as the frame went out.
  auto frames = fake.frames();
  const std::string text =
      R"({"type": "SEEK", "mediaSessionId": 11, "currentTime": 83.125, "requestId": 6})";
  // Writes the length as a single byte, which in protobuf's encoding holds for values below 128
  // bytes. The JSON text here has 77; a longer one would need a second length byte.
  auto field = [](char key, std::string_view value) {
    return std::string(1, key) + static_cast<char>(value.size()) + std::string(value);
  };
  // The explicit lengths keep the zero bytes, at which a std::string made from the bare literal
  // would end.
  std::string message = std::string("\x08\x00", 2) + field('\x12', "sender-0") +
                        field('\x1a', "web-5") + field('\x22', NS_MEDIA) +
                        std::string("\x28\x00", 2) + field('\x32', text);
  // The frame starts with the message length in four bytes, highest first. Three zeros and one
  // byte are enough as long as the message stays below 256 bytes.
  std::string expected = std::string(3, '\0') + static_cast<char>(message.size()) + message;
  EXPECT_EQ(frames.back().bytes, expected);
}

// A seek needs the application, a media entry with a session id, and a player that is not IDLE.
// Where one is lacking, the device fails from the statuses alone and no SEEK goes out.
TEST_F(CastDeviceTest, SeekNeedsSomethingPlayingAndTakesTheReceiversAnswer) {
  auto d = device();
  expect_coded_error([&] { d->seek(10); }, "nothing is playing on this device", "nothing_playing");
  rx.set([&] { rx.running = true; });
  for (const Json& media :
       {Json::array(), Json::array({{{"playerState", "PLAYING"}}}),
        Json::array(
            {{{"mediaSessionId", 3}, {"playerState", "IDLE"}, {"idleReason", "FINISHED"}}})}) {
    rx.set([&] { rx.media = media; });
    expect_coded_error([&] { d->seek(10); }, "nothing is playing on this device",
                       "nothing_playing");
  }
  for (const auto& line : sent()) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("SEEK")));

  rx.set([&] {
    rx.media = Json::array({{{"mediaSessionId", 3}, {"playerState", "PLAYING"}}});
    rx.seek_answer = "INVALID_REQUEST";
  });
  // The type of the receiver's answer goes into the message, while the error code stays the
  // general one.
  expect_coded_error([&] { d->seek(10); }, "Cast device refused the seek (INVALID_REQUEST)",
                     "playback_failed");
}

// The volume belongs to the receiver and not to a session, so one request to receiver-0 is enough:
// no status is asked for and no transport is attached, though no media application runs.
TEST_F(CastDeviceTest, SetVolumeGoesToTheReceiverWithoutMedia) {
  auto d = device();
  d->set_volume(0.3);
  d->set_volume(1);
  EXPECT_THAT(sent(),
              ElementsAre(R"(receiver-0 connection {"type": "CONNECT"})",
                          R"(receiver-0 receiver {"type": "SET_VOLUME", "volume": {"level": 0.3}, )"
                          R"("requestId": 1})",
                          R"(receiver-0 receiver {"type": "SET_VOLUME", "volume": {"level": 1}, )"
                          R"("requestId": 2})"));
  // This 1.0 is the level the fake stored from the second SET_VOLUME.
  EXPECT_EQ(d->playback_status().volume, 1.0);
  rx.set([&] { rx.volume_answer = "INVALID_REQUEST"; });
  expect_coded_error([&] { d->set_volume(0.5); },
                     "Cast device refused the volume change (INVALID_REQUEST)", "playback_failed");
}

// A malformed receiver status counts as one without the media application: state() reports no
// media and a command fails with nothing_playing. An entry also counts as malformed when its
// transportId is missing or not a text, since there would be nowhere to send to.
TEST_F(CastDeviceTest, ReceiverStatusOfTheWrongKindMeansNoApplication) {
  auto d = device();
  for (const Json& status : std::vector<Json>{
           Json("running"),
           Json::array(),
           Json{{"applications", nullptr}},
           Json{{"applications", {{"appId", "CC1AD845"}, {"transportId", "web-5"}}}},
           Json{{"applications", {5, "CC1AD845"}}},
           Json{{"applications", {{{"appId", "CC1AD845"}}}}},
           Json{{"applications", {{{"appId", "CC1AD845"}, {"transportId", 5}}}}},
       }) {
    rx.set([&] { rx.receiver_status = status; });
    EXPECT_EQ(d->state(), "NO_MEDIA_PRESENT") << to_json_text(status);
    expect_coded_error([&] { d->control_action("pause"); }, "nothing is playing on this device",
                       "nothing_playing");
  }
  // A null status cannot be tried through `rx`, where null means that nothing is replaced, so the
  // lookup is called directly.
  EXPECT_FALSE(find_media_app(Json{{"status", nullptr}}));
  EXPECT_FALSE(find_media_app(Json::object()));
  // The first entry has the right appId but no transportId; the lookup has to pass over it and
  // take the second.
  auto app = find_media_app(
      Json{{"status",
            {{"applications",
              {{{"appId", "CC1AD845"}}, {{"appId", "CC1AD845"}, {"transportId", "t"}}}}}}});
  ASSERT_TRUE(app);
  EXPECT_EQ((*app)["transportId"], "t");
}

// The application is not running, so the LAUNCH answer supplies the transport to attach to. After
// the LOAD the device reads on through an empty status, a BUFFERING one and even an IDLE with
// FINISHED; of these four answers, just PLAYING ends the wait.
TEST_F(CastDeviceTest, PlayLaunchesLoadsAndWaitsForPlaying) {
  auto d = device();
  auto status = [](Json entry) { return Json{{"type", "MEDIA_STATUS"}, {"status", {entry}}}; };
  rx.set([&] {
    rx.load_answers = {
        Json{{"type", "MEDIA_STATUS"}, {"status", Json::array()}},
        status({{"playerState", "BUFFERING"}}),
        status({{"playerState", "IDLE"}, {"idleReason", "FINISHED"}}),
        status({{"playerState", "PLAYING"}}),
    };
  });
  d->play_url("http://10.0.0.2/v.mp4?a=1&b=\xc3\xa9", "Caf\xc3\xa9");
  EXPECT_THAT(
      sent(),
      ElementsAre(
          R"(receiver-0 connection {"type": "CONNECT"})",
          R"(receiver-0 receiver {"type": "GET_STATUS", "requestId": 1})",
          R"(receiver-0 receiver {"type": "LAUNCH", "appId": "CC1AD845", "requestId": 2})",
          R"(web-5 connection {"type": "CONNECT"})",
          R"(web-5 media {"type": "LOAD", "requestId": 3, "autoplay": true, "currentTime": 0, )"
          R"("media": {"contentId": "http://10.0.0.2/v.mp4?a=1&b=\u00e9", )"
          R"("contentType": "video/mp4", "streamType": "BUFFERED", )"
          R"("metadata": {"metadataType": 0, "title": "Caf\u00e9"}}})"));

  // Running now: no second launch, and the default title.
  d->play_url("http://10.0.0.2/w.mp4");
  auto again = sent();
  // Five frames from the first call and two from this one: the channel and the transport are still
  // attached, so a receiver GET_STATUS and the LOAD are enough.
  ASSERT_EQ(again.size(), 7u);
  EXPECT_EQ(again[5], R"(receiver-0 receiver {"type": "GET_STATUS", "requestId": 4})");
  EXPECT_THAT(again[6], ::testing::HasSubstr(R"("title": "X video")"));
}

// Three ways to fail. An answer to the LOAD that is not a MEDIA_STATUS is a refusal and names its
// type. IDLE with ERROR or INTERRUPTED is a failed playback and names the reason. A media status
// that cannot be read decides nothing, so the wait runs into its time-out.
TEST_F(CastDeviceTest, PlayFailures) {
  struct Case {
    const char* what;
    std::vector<Json> answers;
    std::string message;
    std::string code;
  };
  auto status = [](Json entry) { return Json{{"type", "MEDIA_STATUS"}, {"status", {entry}}}; };
  for (const Case& c : std::vector<Case>{
           {"refused",
            {{{"type", "LOAD_FAILED"}}},
            "Cast device refused the video (LOAD_FAILED)",
            "playback_failed"},
           {"refused without a type",
            {Json::object()},
            "Cast device refused the video (no type)",
            "playback_failed"},
           {"type not a text",
            {{{"type", 5}}},
            "Cast device refused the video (5)",
            "playback_failed"},
           {"idle with error",
            {status({{"playerState", "BUFFERING"}}),
             status({{"playerState", "IDLE"}, {"idleReason", "ERROR"}})},
            "Cast device could not play the video (ERROR)",
            "playback_failed"},
           {"idle interrupted",
            {status({{"playerState", "IDLE"}, {"idleReason", "INTERRUPTED"}})},
            "Cast device could not play the video (INTERRUPTED)",
            "playback_failed"},
           {"media status of the wrong kind, then silence",
            {{{"type", "MEDIA_STATUS"}, {"status", "x"}},
             status(5),
             status({{"playerState", 1}}),
             status({{"playerState", "IDLE"}, {"idleReason", 2}})},
            "Cast device did not answer in time",
            "device_unreachable"},
       }) {
    SCOPED_TRACE(c.what);
    rx.set([&] { rx.running = true; });
    rx.set([&] { rx.load_answers = c.answers; });
    CastDeviceTimings t = quick();
    t.play = 0.5;
    // A new device, and with it a new channel, for each case, so answers left unread by one case
    // cannot reach the next.
    expect_coded_error([&] { device(t)->play_url("http://x/v.mp4"); }, c.message, c.code);
  }
}

// What a real receiver sends around a LOAD: the session it replaces ends
// IDLE/INTERRUPTED, statuses broadcast earlier may still be queued, and the
// new session is reported by broadcasts (requestId 0) after the answer.
TEST_F(CastDeviceTest, OnlyStatusesOfThisLoadCount) {
  // Builds a status for one session. A null `id` leaves the requestId out, which is the mark for
  // the fake to put in that of the LOAD; 0 makes it a broadcast.
  auto media = [](Json id, Json session, const char* state, const char* reason = nullptr) {
    Json entry{{"mediaSessionId", session}, {"playerState", state}};
    if (reason) entry["idleReason"] = reason;
    Json message{{"type", "MEDIA_STATUS"}, {"status", {entry}}};
    if (!id.is_null()) message["requestId"] = id;
    return message;
  };
  const Json ours;  // answers the LOAD: the fake fills in its requestId
  struct Case {
    const char* what;
    std::vector<Json> queued;  // broadcast before the LOAD, with a state() answer
    std::vector<Json> answers;
    std::string message;  // "" for success
    std::string code;
  };
  // In the first case the IDLE of session 7 has requestId 0 and is passed over, the answer then
  // names session 8, and the broadcast PLAYING of session 8 ends the wait with success. In the
  // third, PLAYING of session 7 must not count, so the ERROR of session 8 decides. In the last,
  // INVALID_REQUEST carries id 99, which is not the LOAD's, and so is no refusal.
  for (const Case& c : std::vector<Case>{
           {"the replaced session ends interrupted",
            {},
            {media(0, 7, "IDLE", "INTERRUPTED"), media(ours, 8, "BUFFERING"),
             media(0, 8, "PLAYING")},
            "",
            ""},
           {"an earlier PLAYING still queued",
            {media(0, 7, "PLAYING")},
            {media(ours, 8, "IDLE", "ERROR")},
            "Cast device could not play the video (ERROR)",
            "playback_failed"},
           {"the new session fails after the answer",
            {},
            {media(ours, 8, "BUFFERING"), media(0, 7, "PLAYING"), media(0, 8, "IDLE", "ERROR")},
            "Cast device could not play the video (ERROR)",
            "playback_failed"},
           {"other sessions only, then silence",
            {},
            {media(0, 7, "PLAYING"), media(0, 7, "IDLE", "INTERRUPTED")},
            "Cast device did not answer in time",
            "device_unreachable"},
           {"an error answering another request",
            {{{"type", "INVALID_REQUEST"}, {"requestId", 99}}},
            {media(ours, 8, "PLAYING")},
            "",
            ""},
       }) {
    SCOPED_TRACE(c.what);
    CastDeviceTimings t = quick();
    t.play = 0.5;
    auto d = device(t);
    rx.set([&] {
      rx.running = true;
      rx.media_broadcasts = c.queued;
      rx.load_answers = c.answers;
    });
    // The fake sends the queued messages ahead of its answer to a media GET_STATUS. play_url()
    // makes no such request, so without this call they would not go out at all.
    if (!c.queued.empty()) d->state();
    if (c.message.empty()) {
      d->play_url("http://x/v.mp4");
    } else {
      expect_coded_error([&] { d->play_url("http://x/v.mp4"); }, c.message, c.code);
    }
  }
}

// The LOAD gets no answer, so no session is known to be the device's own. Broadcasts of session 7
// arrive about every 50 ms, well inside the 0.5 s limit, and must not push it back.
TEST_F(CastDeviceTest, StatusesOfOtherMediaDoNotKeepThePlayLoopPastItsDeadline) {
  CastDeviceTimings t = quick();
  t.play = 0.5;
  auto d = device(t);
  rx.set([&] {
    rx.running = true;
    rx.load_answers = {};
  });
  // play_url() blocks, so it runs on a second thread while this one plays the receiver. The future
  // is declared after `d`, and a future from std::async waits in its destructor, so the device
  // outlives the call even when an assertion leaves the test early.
  auto playing = std::async(std::launch::async, [&] { d->play_url("http://x/v.mp4"); });
  // Broadcasts sent before the LOAD would not test the wait that follows it.
  ASSERT_TRUE(fake.wait_frame(
      [](const FakeFrame& f) { return f.msg.payload.value("type", "") == "LOAD"; }));
  // Bounded: 200 broadcasts at most, 10 s in all.
  for (int i = 0;
       i < 200 && playing.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
       ++i) {
    fake.send(TRANSPORT, NS_MEDIA,
              {{"type", "MEDIA_STATUS"},
               {"requestId", 0},
               {"status", {{{"mediaSessionId", 7}, {"playerState", "BUFFERING"}}}}});
  }
  // Checked first because get() would block for as long as the call still ran.
  ASSERT_EQ(playing.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  expect_coded_error([&] { playing.get(); }, "Cast device did not answer in time",
                     "device_unreachable");
}

// The counterpart of the test above: statuses of the session that the LOAD started do keep the
// wait alive. The limit is 1.0 s and BUFFERING comes every 50 ms for 1.6 s, so the call must still
// be waiting at 1.6 s, and then end with PLAYING.
TEST_F(CastDeviceTest, PlayLoopGoesPastItsDeadlineWhileMessagesKeepComing) {
  // The 25 s deadline, shortened; the loop is the same at any length.
  CastDeviceTimings t = quick();
  t.play = 1.0;
  auto d = device(t);
  rx.set([&] { rx.running = true; });
  // The answer names the new session; its later statuses are broadcasts.
  rx.set([&] {
    rx.load_answers = {{{"type", "MEDIA_STATUS"},
                        {"status", {{{"mediaSessionId", 9}, {"playerState", "BUFFERING"}}}}}};
  });
  auto session = [](const char* state) {
    return Json{{"type", "MEDIA_STATUS"},
                {"requestId", 0},
                {"status", {{{"mediaSessionId", 9}, {"playerState", state}}}}};
  };
  auto playing = std::async(std::launch::async, [&] { d->play_url("http://x/v.mp4"); });
  ASSERT_TRUE(fake.wait_frame(
      [](const FakeFrame& f) { return f.msg.payload.value("type", "") == "LOAD"; }));
  auto loaded = Clock::now();
  while (seconds_since(loaded) < 1.6) {
    fake.send(TRANSPORT, NS_MEDIA, session("BUFFERING"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // `timeout` is the wanted result here: the call has not returned although its limit has passed.
  ASSERT_EQ(playing.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  fake.send(TRANSPORT, NS_MEDIA, session("PLAYING"));
  playing.get();
  EXPECT_GT(seconds_since(loaded), 1.0);
}

TEST_F(CastDeviceTest, PlayLoopWithoutMessagesEndsAtItsDeadline) {
  CastDeviceTimings t = quick();
  t.play = 0.5;
  auto d = device(t);
  rx.set([&] { rx.running = true; });
  rx.set([&] { rx.load_answers = {}; });
  auto start = Clock::now();
  expect_coded_error([&] { d->play_url("http://x/v.mp4"); }, "Cast device did not answer in time",
                     "device_unreachable");
  // The lower bound shows that the device really waited, and did not report a time-out early.
  EXPECT_GE(seconds_since(start), 0.5);
  EXPECT_TRUE(d->has_open_channel());  // a time-out keeps the channel
}

// A LAUNCH_ERROR does not end the wait: the device goes on waiting for a status that shows the
// application, until the launch limit. The test therefore takes 15 s of real time. Heartbeats sent
// meanwhile do not disturb the frame count, since sent() leaves them out.
TEST_F(CastDeviceTest, LaunchAnsweredOnlyWithAnErrorTimesOutAfter15Seconds) {
  // The real launch time-out, with every other limit at its default as well.
  CastDeviceTimings t;
  auto d = device(t);
  rx.set([&] { rx.launch_works = false; });
  auto start = Clock::now();
  expect_coded_error([&] { d->play_url("http://x/v.mp4"); }, "Cast device did not answer in time",
                     "device_unreachable");
  EXPECT_GE(seconds_since(start), 15.0);
  EXPECT_EQ(sent().size(), 3u);  // CONNECT, GET_STATUS, LAUNCH; no load
}

// Each command looks up the session anew with two status requests. The first call gives five
// frames and the others three, 11 in all, with the commands at 4, 7 and 10. The session is IDLE
// here and the commands still go out, where seek() would fail.
TEST_F(CastDeviceTest, ControlSendsTheCommandWithTheSession) {
  auto d = device();
  rx.set([&] { rx.running = true; });
  rx.set([&] { rx.media = Json::array({{{"mediaSessionId", 11}, {"playerState", "IDLE"}}}); });
  d->control_action("pause");
  d->control_action("play");
  d->control_action("stop");
  auto s = sent();
  ASSERT_EQ(s.size(), 11u);
  EXPECT_EQ(s[4], R"(web-5 media {"type": "PAUSE", "mediaSessionId": 11, "requestId": 3})");
  EXPECT_EQ(s[7], R"(web-5 media {"type": "PLAY", "mediaSessionId": 11, "requestId": 6})");
  EXPECT_EQ(s[10], R"(web-5 media {"type": "STOP", "mediaSessionId": 11, "requestId": 9})");
}

// A command needs an entry with a session id, and a null id counts as none. PLAYING alone is not
// enough, because the command would have no session to name.
TEST_F(CastDeviceTest, ControlWithNothingPlaying) {
  auto d = device();
  expect_coded_error([&] { d->control_action("stop"); }, "nothing is playing on this device",
                     "nothing_playing");
  rx.set([&] { rx.running = true; });
  for (const Json& media :
       {Json::array(), Json::array({Json::object()}), Json::array({{{"playerState", "PLAYING"}}}),
        Json::array({{{"playerState", "PLAYING"}, {"mediaSessionId", nullptr}}})}) {
    rx.set([&] { rx.media = media; });
    expect_coded_error([&] { d->control_action("pause"); }, "nothing is playing on this device",
                       "nothing_playing");
  }
  for (const auto& line : sent()) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("PAUSE")));
}

// The action is checked before connecting: otherwise the device at port 1 would report a failed
// connection instead of bad_request. The words are case-sensitive, so "Stop" is unknown.
TEST_F(CastDeviceTest, UnknownActionFailsBeforeAnyTraffic) {
  CastDevice unreachable("cast://127.0.0.1:1");
  expect_coded_error([&] { unreachable.control_action("rewind"); }, "unknown action rewind",
                     "bad_request");
  auto d = device();
  expect_coded_error([&] { d->control_action("Stop"); }, "unknown action Stop", "bad_request");
  EXPECT_EQ(fake.connections(), 0);
}

TEST_F(CastDeviceTest, ReconnectsAfterTheReceiverClosedTheChannel) {
  auto d = device();
  rx.set([&] { rx.running = true; });
  EXPECT_EQ(d->state(), "PLAYING");
  fake.close_connections();
  // The device notices the close some time after it happens, so this polls for up to 10 s. Calling
  // state() at once could still meet the old channel.
  for (int i = 0; i < 1000 && d->has_open_channel(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(d->has_open_channel());
  EXPECT_EQ(d->state(), "PLAYING");
  // A new channel starts from nothing: request ids begin at 1 again, and both the receiver and the
  // transport need a new CONNECT.
  EXPECT_THAT(sent(2), ElementsAre(R"(receiver-0 connection {"type": "CONNECT"})",
                                   R"(receiver-0 receiver {"type": "GET_STATUS", "requestId": 1})",
                                   R"(web-5 connection {"type": "CONNECT"})",
                                   R"(web-5 media {"type": "GET_STATUS", "requestId": 2})"));
}

TEST_F(CastDeviceTest, UnreachableReceiverFailsAndIsTriedAgain) {
  std::uint16_t port;
  {
    // Takes a free port and gives it up at the end of the block, which leaves a port where nothing
    // should be listening.
    FakeCastReceiver gone;
    port = gone.port();
  }
  CastDevice d("cast://127.0.0.1:" + std::to_string(port), std::nullopt, std::nullopt, quick());
  // The second round shows that a failed connection leaves the device usable: it tries again and
  // fails in the same way.
  for (int i = 0; i < 2; ++i) {
    try {
      d.state();
      ADD_FAILURE() << "no failure";
    } catch (const CodedError& e) {
      // Just the start is compared; what follows the colon is left open.
      EXPECT_THAT(e.what(), ::testing::StartsWith("cannot connect to the Cast device: "));
      EXPECT_EQ(test::code_text(e), "device_unreachable");
    }
  }
}

// Four threads share one device. An operation has to hold the channel from its first request to
// its last answer, or ids and answers of two operations would mix.
TEST_F(CastDeviceTest, ConcurrentOperationsTakeTurns) {
  CastDeviceTimings t = quick();
  t.conn.heartbeat = 0.01;  // heartbeats interleave with the owner's frames
  auto d = device(t);
  rx.set([&] { rx.running = true; });
  std::vector<std::thread> workers;
  std::atomic<int> ok{0};
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (d->state() == "PLAYING") ++ok;
      }
    });
  }
  // The frames may be read just after this, when no thread is sending requests any more.
  for (auto& w : workers) w.join();
  EXPECT_EQ(ok, 20);
  // Ids were handed out one operation at a time: 1, 2, 3 ... in frame order.
  std::int64_t expected = 1;
  // Heartbeats lie between these frames but carry no requestId, so they are passed over.
  for (const auto& f : fake.frames()) {
    if (f.msg.payload.contains("requestId")) {
      EXPECT_EQ(f.msg.payload["requestId"], expected++);
    }
  }
  // Four threads make five calls of two requests each, which uses the ids 1 to 40 and leaves 41 as
  // the next.
  EXPECT_EQ(expected, 41);
}

}  // namespace
}  // namespace lumeway
