/*
 * Runs play_request against a fake device and injected dependencies, so no site, proxy or state
 * file is touched. A request is resolved to renditions, one is picked, and the device gets either
 * its own address or a proxy address; the outcome is then recorded as an event that feeds the
 * reply or the error's report. The tests check which address each kind of device receives, and
 * which failures retry, record an event or simply pass through.
 */
#include "host/play_flow.h"

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "support/error_code.h"
#include "support/fake_device.h"

namespace lumeway {
namespace {

using test::FakeDevice;

const Rendition LOW{"https://video.twimg.com/v/480x270/a.mp4", 256000, 480, 270};
const Rendition HD{"https://video.twimg.com/v/1280x720/b.mp4", 2176000, 1280, 720};

// The functions from deps() write into this object through a captured pointer, so it must stay in
// place and outlive every PlayDeps it hands out.
struct Recorder {
  std::vector<std::tuple<bool, std::optional<std::string>, std::string>> events;  // ok, error, url
  std::vector<std::string> proxied;
  // Empty means the proxy accepts. When set, it throws before the address is added to proxied, so
  // a refused one leaves no entry.
  std::function<void()> proxy_fails;

  PlayDeps deps() {
    PlayDeps d;
    d.resolve_video = [](const std::string& url) {
      if (url.find("x.com") == std::string::npos) {
        throw CodedError("this site is not supported yet", ErrorCode::unsupported_site);
      }
      return ResolvedVideo{{LOW, HD}, "A post"};
    };
    // Ignores the int and takes the second entry, which is why the tests expect HD.
    d.pick_rendition = [](const std::vector<Rendition>& v, int) { return v[1]; };
    d.proxy_url_for = [this](const std::string& upstream, const std::string& host) {
      if (proxy_fails) proxy_fails();
      proxied.push_back(upstream);
      // The host is put into the address so that a test can see which one was passed on.
      return "http://10.0.0.2:40000/key." + host + ".mp4";
    };
    d.record_event = [this](const Device&, const Rendition& v, bool ok,
                            const std::optional<std::string>& error) {
      events.emplace_back(ok, error, v.url);
      return Json{{"ok", ok}, {"error", error.value_or("")}};
    };
    return d;
  }
};

FakeDevice dlna() {
  return FakeDevice(DeviceKind::dlna, DeviceInfo{"http://tv/d.xml", "Living room", "10.0.0.9",
                                                 "Acme", "R1", 720, false});
}
FakeDevice cast() {
  return FakeDevice(DeviceKind::cast, DeviceInfo{"cast://10.0.0.7:8009", "Kitchen", "10.0.0.7",
                                                 "Google Inc.", "Chromecast", 720, true});
}

const Json CAST_MSG = {{"type", "cast"}, {"url", "https://x.com/a/status/1"}};

TEST(PlayFlow, DlnaAlwaysPlaysThroughTheProxy) {
  Recorder rec;
  FakeDevice tv = dlna();
  Json reply = play_request(CAST_MSG, tv, rec.deps());
  // Comparing the text also pins the order of the members and rules out extra ones.
  EXPECT_EQ(to_json_text(reply), R"({"ok": true, "tv": "Living room"})");
  ASSERT_EQ(tv.played.size(), 1u);
  EXPECT_EQ(tv.played[0].first, "http://10.0.0.2:40000/key.10.0.0.9.mp4");
  EXPECT_EQ(tv.played[0].second, "A post");
  // The recorder's proxy address is plain text with no length, so the device is told none.
  EXPECT_EQ(tv.sizes, std::vector<std::optional<long long>>{std::nullopt});
  EXPECT_EQ(rec.proxied, std::vector<std::string>{HD.url});
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_TRUE(std::get<0>(rec.events[0]));

  // A length the proxy already knows reaches the device.
  PlayDeps deps = rec.deps();
  // Replaces one function and keeps the rest. The same device plays again, so its second size is
  // the one to check.
  deps.proxy_url_for = [](const std::string&, const std::string&) {
    return ProxyAddress("http://10.0.0.2:40000/k.mp4", 4096);
  };
  play_request(CAST_MSG, tv, deps);
  ASSERT_EQ(tv.sizes.size(), 2u);
  EXPECT_EQ(tv.sizes[1], 4096);
}

TEST(PlayFlow, CastPlaysTheRenditionItselfWithoutProxy) {
  Recorder rec;
  FakeDevice tv = cast();
  EXPECT_EQ(play_request(CAST_MSG, tv, rec.deps())["tv"], "Kitchen");
  ASSERT_EQ(tv.played.size(), 1u);
  EXPECT_EQ(tv.played[0].first, HD.url);
  EXPECT_TRUE(rec.proxied.empty());
  EXPECT_EQ(rec.events.size(), 1u);
}

TEST(PlayFlow, CastFallsBackToTheProxyOnlyAfterACodedError) {
  Recorder rec;
  FakeDevice tv = cast();
  tv.on_play = [](const std::string& url) {
    if (url.starts_with("https://video"))
      throw CodedError("could not play", ErrorCode::playback_failed);
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(play_request(CAST_MSG, tv, rec.deps())["ok"], true);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("direct playback failed, using the LAN proxy: could not play"),
            std::string::npos);
  // Both attempts count, the failed one included, yet they yield a single event.
  EXPECT_EQ(tv.played.size(), 2u);
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_TRUE(std::get<0>(rec.events[0]));
  EXPECT_EQ(std::get<2>(rec.events[0]), HD.url);  // the event describes the rendition
}

TEST(PlayFlow, OtherFailuresOfTheDirectAttemptPassThrough) {
  Recorder rec;
  FakeDevice tv = cast();
  // An error without a code ends the request at once: no second attempt and no event.
  tv.on_play = [](const std::string&) { throw std::runtime_error("boom"); };
  EXPECT_THROW(play_request(CAST_MSG, tv, rec.deps()), std::runtime_error);
  EXPECT_TRUE(rec.proxied.empty());
  EXPECT_TRUE(rec.events.empty());
}

TEST(PlayFlow, CodedErrorOfTheProxiedAttemptCarriesTheEvent) {
  // Covers both places a proxied attempt can fail: making the address, before the device is asked,
  // and playing it.
  for (bool proxy_refuses : {true, false}) {
    Recorder rec;
    FakeDevice tv = dlna();
    if (proxy_refuses) {
      rec.proxy_fails = [] {
        throw CodedError("the video address is not a web address", ErrorCode::bad_request);
      };
    } else {
      tv.on_play = [](const std::string&) {
        throw CodedError("TV refused", ErrorCode::playback_failed);
      };
    }
    try {
      play_request(CAST_MSG, tv, rec.deps());
      FAIL();
    } catch (const CodedError& e) {
      std::string text = proxy_refuses ? "the video address is not a web address" : "TV refused";
      EXPECT_EQ(e.what(), text);
      EXPECT_EQ(test::code_text(e), proxy_refuses ? "bad_request" : "playback_failed");
      // The report is the JSON that record_event returned for the failed attempt.
      EXPECT_EQ(e.report()["ok"], false);
      EXPECT_EQ(e.report()["error"], text);
    }
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_FALSE(std::get<0>(rec.events[0]));
  }
}

TEST(PlayFlow, UncodedFailureOfTheProxiedAttemptHasNoReport) {
  Recorder rec;
  FakeDevice tv = dlna();
  // Unlike a coded error, this one leaves without an event being recorded.
  tv.on_play = [](const std::string&) { throw std::runtime_error("connection refused"); };
  EXPECT_THROW(play_request(CAST_MSG, tv, rec.deps()), std::runtime_error);
  EXPECT_TRUE(rec.events.empty());
}

TEST(PlayFlow, FailuresBeforeTheAttemptRecordNothing) {
  Recorder rec;
  FakeDevice tv = dlna();
  try {
    play_request(Json{{"type", "cast"}}, tv, rec.deps());
    FAIL();
  } catch (const MissingMember& e) {
    EXPECT_STREQ(e.what(), "'url'");
  }
  try {
    play_request(Json{{"type", "cast"}, {"url", "https://example.com/v"}}, tv, rec.deps());
    FAIL();
  } catch (const CodedError& e) {
    EXPECT_EQ(test::code_text(e), "unsupported_site");
    // Nothing was attempted, so there is no event to attach and the report stays null.
    EXPECT_TRUE(e.report().is_null());
  }
  EXPECT_TRUE(rec.events.empty());
  EXPECT_TRUE(tv.played.empty());
}

TEST(PlayFlow, AStateFailureWhileRecordingReplacesTheOutcome) {
  Recorder rec;
  PlayDeps deps = rec.deps();
  deps.record_event = [](const Device&, const Rendition&, bool,
                         const std::optional<std::string>&) -> Json {
    // Thrown after the device has played, so the caller gets this error in place of the success
    // reply.
    throw std::runtime_error("state.json: read-only file system");
  };
  FakeDevice tv = dlna();
  EXPECT_THROW(play_request(CAST_MSG, tv, deps), std::runtime_error);
  EXPECT_EQ(tv.played.size(), 1u);  // it played all the same
}

}  // namespace
}  // namespace lumeway
