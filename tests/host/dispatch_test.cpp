/*
 * Passes request messages straight to the host's handle function and compares the replies as JSON
 * text, so the order of members and the form of numbers count as well as the values. OneDevice
 * builds a Host whose search and device lookup are lambdas over its own members. A test sets the
 * fake device's state or the search result first, sends its messages through reply_to, and then
 * reads the replies and the actions the device recorded.
 */
#include "host/dispatch.h"

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "support/fake_device.h"
#include "support/host_process.h"

namespace lumeway {
namespace {

using test::FakeDevice;

// A host whose only device is a fake DLNA renderer at "http://tv/d.xml",
// with a store of its own that reaches no service.
struct OneDevice {
  std::shared_ptr<FakeDevice> tv = std::make_shared<FakeDevice>(
      DeviceKind::dlna,
      DeviceInfo{"http://tv/d.xml", "Living room", "10.0.0.9", "", "", 720, false});
  // Empty unless a test fills it, so a request without a location finds no device.
  std::vector<std::string> found;  // what the SSDP search answers
  std::filesystem::path data = test::make_temp_dir("lumeway-dispatch");
  // Has to come after the other members: they are initialised in order of declaration, and this
  // initialiser reads `data`. The lambdas reach `found` and `tv` through `this`, so the host works
  // only while the object stays where it was built.
  Host host{
      HostSettings{StoreConfig{data, "", ""},
                   RegistryDeps{[this] { return found; }, [] { return std::vector<CastRecord>{}; },
                                [this](const std::string& location) -> std::shared_ptr<Device> {
                                  // Any other address throws a plain exception, which the client
                                  // of the host sees as device_unreachable.
                                  if (location != "http://tv/d.xml")
                                    throw std::runtime_error("unreachable");
                                  return tv;
                                },
                                nullptr},
                   ""}};
  ~OneDevice() {
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal, which would end the
    // program if it left a destructor.
    std::filesystem::remove_all(data, ec);
  }
};

// Catches every std::exception, not just CodedError, because a missing member is reported by an
// error without a code and must become a reply too.
Json reply_to(const Json& msg, Host& host) {
  try {
    return handle(msg, host);
  } catch (const std::exception& e) {
    return error_reply(e);
  }
}

TEST(Dispatch, DeviceRequestsActOnTheSelectedDevice) {
  OneDevice net;
  net.tv->state_word = "PLAYING";
  // `found` is empty here, so the location in the message is enough to reach the device without a
  // search result.
  Json status = reply_to(Json{{"type", "status"}, {"location", "http://tv/d.xml"}}, net.host);
  EXPECT_EQ(to_json_text(status),
            R"({"ok": true, "tv": "Living room", "ip": "10.0.0.9", "state": "PLAYING", )"
            R"("position": null, "duration": null, "volume": null})");
  Json control = reply_to(
      Json{{"type", "control"}, {"location", "http://tv/d.xml"}, {"action", "pause"}}, net.host);
  EXPECT_EQ(to_json_text(control), R"({"ok": true})");
  EXPECT_EQ(net.tv->actions, std::vector<std::string>{"pause"});
}

TEST(Dispatch, ErrorsOfDeviceRequests) {
  OneDevice net;
  // A missing member gives its quoted name and a null code, while a value that is present but
  // unknown gives bad_request.
  struct Case {
    Json msg;
    std::string expected;
  } cases[] = {
      {Json{{"type", "control"}, {"location", "http://tv/d.xml"}},
       R"({"ok": false, "error": "'action'", "code": null})"},
      {Json{{"type", "control"}, {"location", "http://tv/d.xml"}, {"action", "rewind"}},
       R"({"ok": false, "error": "unknown action rewind", "code": "bad_request"})"},
      {Json{{"type", "dance"}, {"location", "http://tv/d.xml"}},
       R"({"ok": false, "error": "unknown message type dance", "code": "bad_request"})"},
      // Without a device, the selection's error comes first, whatever the type.
      {Json{{"type", "dance"}},
       R"({"ok": false, "error": "no TV / DLNA renderer found in this network", "code": "no_device"})"},
      {Json{{"type", "status"}, {"location", "http://elsewhere/d.xml"}},
       R"x({"ok": false, "error": "cannot reach the selected TV (is it on and in the same network?)", )x"
       R"x("code": "device_unreachable"})x"},
      {Json{{"type", "cast"}, {"location", "http://tv/d.xml"}},
       R"({"ok": false, "error": "'url'", "code": null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(reply_to(c.msg, net.host)), c.expected);
}

TEST(Dispatch, StatusSaysWhereTheVideoIs) {
  OneDevice net;
  // The replies below hold no id although the request has one: handle does not copy it.
  const Json status_msg{{"type", "status"}, {"location", "http://tv/d.xml"}, {"id", 3}};
  struct Case {
    const char* state;
    // Positions are rounded to three decimals: 83.12349 becomes 83.123 and 0.0005 becomes 0.001.
    // An absent value is null, but a volume of 0.0 stays 0.0.
    PlaybackStatus playback;
    std::string members;  // after "state"
  } cases[] = {
      {"PLAYING",
       {"", 83.12349, 245.0, 0.4},
       R"("position": 83.123, "duration": 245.0, "volume": 0.4)"},
      {"PAUSED_PLAYBACK",
       {"", 0.0005, {}, {}},
       R"("position": 0.001, "duration": null, "volume": null)"},
      // Renderers keep the last position after a stop; it means nothing then.
      {"STOPPED", {"", 12.0, 245.0, 1.0}, R"("position": null, "duration": 245.0, "volume": 1.0)"},
      {"NO_MEDIA_PRESENT",
       {"", 12.0, {}, 0.0},
       R"("position": null, "duration": null, "volume": 0.0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // The device is shared by all cases, so both its state and its playback values are replaced
    // each time.
    net.tv->state_word = c.state;
    net.tv->playback = c.playback;
    Json reply = reply_to(status_msg, net.host);
    EXPECT_EQ(to_json_text(reply), std::string(R"({"ok": true, "tv": "Living room", "ip": )") +
                                       R"("10.0.0.9", "state": ")" + c.state + R"(", )" +
                                       c.members + "}");
  }
}

TEST(Dispatch, SeekAndVolumeValues) {
  OneDevice net;
  auto control = [](const char* action, const char* member, Json value) {
    Json msg{{"type", "control"}, {"location", "http://tv/d.xml"}, {"action", action}};
    // A null `member` leaves the value out altogether, while a named member with nullptr is sent
    // as JSON null. The replies differ: the first is a missing value, the second one out of range.
    if (member) msg[member] = std::move(value);
    return msg;
  };
  const std::string seek_range =
      R"x({"ok": false, "error": "'position' must be a number of seconds from 0 up to 360000 )x"
      R"x((not included)", "code": "bad_request"})x";
  const std::string level_range =
      R"({"ok": false, "error": "'level' must be a number from 0 to 1", "code": "bad_request"})";
  // The limits differ at the top: a position of 359999.5 passes and 360000 is refused, whereas a
  // level of exactly 1 is allowed. The boolean true is not taken as a number.
  struct Case {
    Json msg;
    std::string expected;
  } cases[] = {
      {control("seek", "position", 83), R"({"ok": true})"},
      {control("seek", "position", 0), R"({"ok": true})"},
      {control("seek", "position", 359999.5), R"({"ok": true})"},
      {control("volume", "level", 0.4), R"({"ok": true})"},
      {control("volume", "level", 0), R"({"ok": true})"},
      {control("volume", "level", 1), R"({"ok": true})"},
      // A missing value is answered like a missing action.
      {control("seek", nullptr, nullptr), R"({"ok": false, "error": "'position'", "code": null})"},
      {control("volume", "position", 0.5), R"({"ok": false, "error": "'level'", "code": null})"},
      {control("seek", "position", "1:23"), seek_range},
      {control("seek", "position", -1), seek_range},
      {control("seek", "position", 360000), seek_range},
      {control("seek", "position", nullptr), seek_range},
      {control("seek", "position", true), seek_range},
      {control("volume", "level", 1.5), level_range},
      {control("volume", "level", -0.1), level_range},
      {control("volume", "level", "40%"), level_range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_json_text(c.msg));
    EXPECT_EQ(to_json_text(reply_to(c.msg, net.host)), c.expected);
  }
  // Only the values in range reached the device, as given.
  EXPECT_EQ(net.tv->actions, (std::vector<std::string>{"seek 83.0", "seek 0.0", "seek 359999.5",
                                                       "volume 0.4", "volume 0.0", "volume 1.0"}));
}

TEST(Dispatch, MissingTypeWithADeviceIsUnknown) {
  OneDevice net;
  // With one device found, selection succeeds without a location, and the error is then about the
  // type. A missing type is written as None.
  net.found = {"http://tv/d.xml"};
  EXPECT_EQ(to_json_text(reply_to(Json::object(), net.host)),
            R"({"ok": false, "error": "unknown message type None", "code": "bad_request"})");
}

TEST(Dispatch, ErrorReplyCarriesAReportOnlyWhenPresent) {
  CodedError plain("refused", ErrorCode::playback_failed);
  EXPECT_EQ(to_json_text(error_reply(plain)),
            R"({"ok": false, "error": "refused", "code": "playback_failed"})");
  CodedError with_report("refused", ErrorCode::playback_failed);
  // A report is added as the last member. The empty object set further down is treated like no
  // report at all, and an error built without a code gives a null code.
  with_report.set_report(Json{{"ok", false}});
  EXPECT_EQ(
      to_json_text(error_reply(with_report)),
      R"({"ok": false, "error": "refused", "code": "playback_failed", "report": {"ok": false}})");
  CodedError empty_report("x");
  empty_report.set_report(Json::object());
  EXPECT_EQ(to_json_text(error_reply(empty_report)),
            R"({"ok": false, "error": "x", "code": null})");
}

}  // namespace
}  // namespace lumeway
