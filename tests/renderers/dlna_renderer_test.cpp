/*
 * Runs DlnaRenderer against HTTP servers on loopback and checks both what it returns and what it
 * sends, in places down to the byte. The fixture shares one script with its server: a test changes
 * the script between calls, the next answer follows it, and the recorded requests show which calls
 * were made and in what order. Polling is tested on a clock that the poll's own sleeps move
 * forward, apart from one test on the real clock. Failures come in two kinds that the tests keep
 * apart: CodedError, with a code for the caller, and plain errors of transport or parsing.
 */
#include "renderers/dlna_renderer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "base/coded_error.h"
#include "dlna_fake_renderer.h"
#include "net/http_client.h"
#include "renderers/device_factory.h"
#include "renderers/dlna_description.h"

#include "support/error_code.h"
#include "support/scoped_env.h"

namespace lumeway {
namespace {

using ::testing::ElementsAre;
using testing::FakeRenderer;
using testing::ScriptedRenderer;

// Time that passes only when the poll sleeps, so poll rules are exact and fast.
struct FakeClock {
  // Atomic because handlers read it too while they make up an answer for the server, as in
  // PollRules.
  std::atomic<double> t{0};
  // The two functions keep a pointer to this clock, so it has to outlive every renderer made with
  // these options.
  void install(TvOptions& options) {
    options.now = [this] { return t.load(); };
    options.sleep = [this](double s) { t = t.load() + s; };
  }
};

// A renderer whose description and answers a test scripts.
struct RendererFixture : ::testing::Test {
  // Shared with the handler, which looks at it for each request; changing a field here changes the
  // next answer of a running server. It comes before the renderer, whose initializer uses it.
  std::shared_ptr<ScriptedRenderer> script = std::make_shared<ScriptedRenderer>();
  FakeRenderer renderer{testing::scripted_handler(script)};
  FakeClock clock;

  std::string location() const { return renderer.url("/dev/desc.xml"); }
  // Uses the fake clock, so play_url on this renderer never really waits.
  std::unique_ptr<DlnaRenderer> make_tv() {
    TvOptions options;
    clock.install(options);
    return std::make_unique<DlnaRenderer>(location(), std::move(options));
  }
};

// -- construction ---------------------------------------------------------

TEST_F(RendererFixture, ReadsTheDescriptionWithOnePlainGet) {
  // Goes through the factory, to check the values that callers see through the general device
  // interface.
  auto tv = make_dlna_device(location());
  EXPECT_EQ(tv->kind(), DeviceKind::dlna);
  EXPECT_EQ(tv->location(), location());
  EXPECT_EQ(tv->name(), "Fake TV");
  EXPECT_EQ(tv->host(), "127.0.0.1");
  EXPECT_EQ(tv->manufacturer(), "Lab");
  EXPECT_EQ(tv->model_name(), "Fake 1");
  EXPECT_EQ(tv->max_short_side(), 720);
  EXPECT_FALSE(tv->prefers_direct());
  // Casting to a reference throws if the factory returned another class, so a wrong type fails the
  // test and is not dereferenced as null.
  EXPECT_EQ(dynamic_cast<DlnaRenderer&>(*tv).control(), renderer.url("/dev/ctl"));

  auto requests = renderer.requests();
  // A single request for all the values above: they are read during construction and then served
  // from memory.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/dev/desc.xml");
  EXPECT_FALSE(requests[0].has_header("User-Agent"));
}

TEST_F(RendererFixture, NamesAndControlAddressFromDescriptions) {
  const std::string avt = "urn:schemas-upnp-org:service:AVTransport:1";
  auto doc = [&](const std::string& inner) {
    return "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>" + inner + "</device></root>";
  };
  // The control element is passed in whole, so that a case can leave it out altogether as well as
  // leave it empty.
  auto service = [&](const std::string& control) {
    return "<service><serviceType>" + avt + "</serviceType>" + control + "</service>";
  };
  struct Case {
    const char* what;
    std::string xml;
    std::string name, manufacturer, model, control;
  };
  // Scheme, host and port without a final slash; taken at run time because the port belongs to the
  // running server.
  const std::string base = renderer.url("");
  // The host replaces a friendlyName that is absent or empty, but not one of white space, which is
  // trimmed to an empty name. Trimming also covers the no-break space (the bytes c2 a0). A
  // relative address resolves against /dev/desc.xml, so ctl/avt becomes /dev/ctl/avt while
  // /ctl/avt starts at the root. Of two AVTransport services the later one counts, even inside an
  // embedded device.
  const Case cases[] = {
      {"no friendlyName: the host", doc(service("<controlURL>/c</controlURL>")), "127.0.0.1", "",
       "", base + "/c"},
      {"empty friendlyName: the host",
       doc("<friendlyName></friendlyName>" + service("<controlURL>/c</controlURL>")), "127.0.0.1",
       "", "", base + "/c"},
      {"white space only: the empty name",
       doc("<friendlyName> \n\t </friendlyName>" + service("<controlURL>/c</controlURL>")), "", "",
       "", base + "/c"},
      {"all three trimmed",
       doc("<friendlyName>\n  Den TV \xc2\xa0</friendlyName><manufacturer> ACME\n</manufacturer>"
           "<modelName>\tX1 </modelName>" +
           service("<controlURL>/c</controlURL>")),
       "Den TV", "ACME", "X1", base + "/c"},
      {"relative without a leading slash", doc(service("<controlURL>ctl/avt</controlURL>")),
       "127.0.0.1", "", "", base + "/dev/ctl/avt"},
      {"relative with a leading slash", doc(service("<controlURL>/ctl/avt</controlURL>")),
       "127.0.0.1", "", "", base + "/ctl/avt"},
      {"absolute", doc(service("<controlURL>http://10.1.2.3:5/x</controlURL>")), "127.0.0.1", "",
       "", "http://10.1.2.3:5/x"},
      {"empty controlURL: the description address", doc(service("<controlURL></controlURL>")),
       "127.0.0.1", "", "", location()},
      {"no controlURL: the description address", doc(service("")), "127.0.0.1", "", "", location()},
      {"the later of two services",
       doc(service("<controlURL>/one</controlURL>") + "<deviceList><device>" +
           service("<controlURL>/two</controlURL>") + "</device></deviceList>"),
       "127.0.0.1", "", "", base + "/two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script->description = c.xml;
    // A new renderer for each case, as the description is read in the constructor alone.
    DlnaRenderer tv(location());
    EXPECT_EQ(tv.name(), c.name);
    EXPECT_EQ(tv.manufacturer(), c.manufacturer);
    EXPECT_EQ(tv.model_name(), c.model);
    EXPECT_EQ(tv.control(), c.control);
  }
}

TEST_F(RendererFixture, WithoutAvTransportIsUnsupported) {
  // Three ways to lack the service: none listed, one in a foreign namespace, and one of version 0,
  // which is not accepted as a version.
  const char* descriptions[] = {
      "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><friendlyName>X</friendlyName>"
      "</device></root>",
      // A service in a vendor's own namespace is an extension, not a service.
      "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
      "<x:service xmlns:x=\"urn:other\"><x:serviceType>"
      "urn:schemas-upnp-org:service:AVTransport:1</x:serviceType><x:controlURL>/c</x:controlURL>"
      "</x:service></device></root>",
      "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><service><serviceType>"
      "urn:schemas-upnp-org:service:AVTransport:0</serviceType></service></root>",
  };
  for (const char* xml : descriptions) {
    script->description = xml;
    try {
      DlnaRenderer tv(location());
      ADD_FAILURE() << "constructed from " << xml;
    } catch (const CodedError& e) {
      // The message and the code are both checked, which is why this is a try block and not
      // EXPECT_THROW.
      EXPECT_STREQ(e.what(), "device has no AVTransport service");
      EXPECT_EQ(test::code_text(e), "device_unsupported");
    }
  }
}

TEST_F(RendererFixture, FetchAndXmlFailuresPassThroughWithoutCode) {
  // An error status, bad XML, a refused DOCTYPE: plain failures, never CodedError.
  auto not_tv_error = [&](const std::string& loc) {
    // The order of the handlers matters: CodedError has to be caught ahead of the general handler,
    // which accepts any other failure in silence.
    try {
      DlnaRenderer tv(loc);
      ADD_FAILURE() << "constructed";
    } catch (const CodedError& e) {
      ADD_FAILURE() << "CodedError " << e.what();
    } catch (const std::exception&) {
    }
  };
  not_tv_error(renderer.url("/missing.xml"));
  script->description = "<root";
  not_tv_error(location());
  // The entity is declared inside the document. A bare DOCTYPE without declarations is accepted,
  // as the version 2 test further down shows.
  script->description = "<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>";
  not_tv_error(location());
  // Ten bytes more than a description may have.
  script->description = std::string(MAX_DESCRIPTION_BYTES + 10, ' ');
  not_tv_error(location());
  // The scheme is refused with the same type of error as a failed fetch.
  EXPECT_THROW(DlnaRenderer("file:///etc/passwd"), HttpError);
}

// Descriptions may be answered with a redirect: up to 5 hops, http and https
// only; relative control addresses count from the last address.
TEST(DlnaRenderer, DescriptionRedirects) {
  struct Case {
    const char* what;
    int hops;
    std::string last_location;  // of the last redirect; "" for the next hop
    bool ok;
  };
  const Case cases[] = {
      {"one hop", 1, "", true},
      {"five hops", 5, "", true},
      {"six hops", 6, "", false},
      {"to a file", 1, "file:///etc/passwd", false},
      {"to another scheme", 1, "ftp://127.0.0.1/desc.xml", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Serves a chain in which /hop/n redirects to /hop/n+1 until n reaches the number of hops,
    // where the description is. With 5 hops the fifth redirect leads to /hop/5 and is still
    // followed; with 6, the redirect at /hop/5 would be the sixth and fails.
    FakeRenderer renderer([&](const testing::RecordedRequest& r) -> testing::CannedResponse {
      // Answers the state query at the end of the successful cases, which proves that the resolved
      // control address can be used.
      if (r.method == "POST") return {200, testing::transport_info_answer("PLAYING")};
      if (r.target.starts_with("/hop/")) {
        int hop = std::stoi(r.target.substr(5));
        if (hop < c.hops) {
          std::string next = "/hop/" + std::to_string(hop + 1);
          // Just the last redirect is replaced, so the foreign scheme is met while following a
          // chain and not as the first address.
          if (hop + 1 == c.hops && !c.last_location.empty()) next = c.last_location;
          return {302, "", next};
        }
        // The control address is relative on purpose: it resolves against the final /hop/n to
        // /hop/ctl.
        return {200, testing::simple_description("ctl")};
      }
      return {404, ""};
    });
    std::string location = renderer.url("/hop/0");
    if (c.ok) {
      DlnaRenderer tv(location);
      // location() stays the address that was given, although control() is built from the one the
      // redirects ended at.
      EXPECT_EQ(tv.location(), location);
      EXPECT_EQ(tv.control(), renderer.url("/hop/ctl"));
      EXPECT_EQ(tv.name(), "Fake TV");
      EXPECT_EQ(tv.state(), "PLAYING");
    } else {
      EXPECT_THROW(DlnaRenderer tv(location), std::exception);
      // Shows that the sixth redirect was refused before its target was requested, not after.
      for (const auto& r : renderer.requests()) EXPECT_NE(r.target, "/hop/6");
    }
  }
}

TEST(DlnaRenderer, UnreachableDescriptionIsAnHttpError) {
  std::string dead;
  {
    // Lives just long enough to get a port. After the block nothing listens there, so the address
    // is well formed but the connection fails.
    FakeRenderer gone([](const testing::RecordedRequest&) { return testing::CannedResponse{}; });
    dead = gone.url("/desc.xml");
  }
  EXPECT_THROW(DlnaRenderer tv(dead), HttpError);
}

using test::ScopedEnv;

// The browser hands its environment to the host; a web proxy named there
// cannot reach a TV on the LAN, so device requests never use it, while a web
// request still does.
TEST_F(RendererFixture, ProxiesOfTheEnvironmentAreNotUsedForTheDevice) {
  // Answers 502 to whatever it gets, so the status alone tells whether a request went through the
  // proxy.
  FakeRenderer proxy([](const testing::RecordedRequest&) {
    return testing::CannedResponse{502, "proxy cannot reach the LAN"};
  });
  // Requests seen by the proxy so far. The proxy is shared by all rounds and its record grows, so
  // each round compares with this running total.
  std::size_t proxied = 0;
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(name);
    ScopedEnv env(name, proxy.url("/"));
    // Overrides a no_proxy of the machine that runs the test; an exception for loopback there
    // would keep the web request away from the proxy and fail the check below.
    ScopedEnv no_bypass("no_proxy", "");
    auto tv = make_tv();
    // Covers both kinds of device request: the GET of the description in make_tv() and this POST.
    EXPECT_EQ(tv->state(), "STOPPED");
    EXPECT_EQ(proxy.requests().size(), proxied);

    // The counter-check: a plain http_request to the same server does go through the proxy, so the
    // unchanged count above is not due to a variable without effect.
    HttpRequest web;
    web.url = renderer.url("/web");
    EXPECT_EQ(http_request(web).status, 502);
    EXPECT_EQ(proxy.requests().size(), ++proxied);
  }
}

// -- SOAP -------------------------------------------------------------------

TEST_F(RendererFixture, SoapRequestIsExactBytesAndHeaders) {
  auto tv = make_tv();
  // Returns the body of the answer unparsed. The arguments leave out InstanceID, which call_soap
  // puts in front of them.
  std::string answer = tv->call_soap("Play", "<Speed>1</Speed>");
  EXPECT_EQ(answer, "<s:Envelope><s:Body><u:PlayResponse/></s:Body></s:Envelope>");
  auto requests = renderer.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& post = requests[1];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/dev/ctl");
  EXPECT_EQ(post.body,
            "<?xml version=\"1.0\"?>"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
            "<s:Body><u:Play xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
            "<InstanceID>0</InstanceID><Speed>1</Speed></u:Play></s:Body></s:Envelope>");
  EXPECT_EQ(post.header("Content-Type"), "text/xml; charset=\"utf-8\"");
  // Counted in the raw list, because header() returns the first match and would hide a second
  // Content-Type, such as a default added by an HTTP library.
  EXPECT_EQ(std::count_if(post.headers.begin(), post.headers.end(),
                          [](const auto& h) { return h.first == "Content-Type"; }),
            1);
  EXPECT_EQ(post.header("SOAPACTION"), "\"urn:schemas-upnp-org:service:AVTransport:1#Play\"");
  // The length is in bytes and has to match the body as it was received.
  EXPECT_EQ(post.header("Content-Length"), std::to_string(post.body.size()));
  EXPECT_FALSE(post.has_header("User-Agent"));
  // With an Expect header the client would wait for an interim answer before sending the body,
  // which a simple device may not give.
  EXPECT_FALSE(post.has_header("Expect"));
}

TEST(DlnaRenderer, SoapAnswersDecodeAsUtf8WithReplacement) {
  FakeRenderer renderer([](const testing::RecordedRequest& r) -> testing::CannedResponse {
    if (r.method == "GET") return {200, testing::simple_description()};
    // The state is read although the answer has no envelope around it. The bytes ff and fe can
    // never occur in UTF-8, and e2 82 is the start of a three-byte character that is cut off.
    return {200, "<CurrentTransportState>\xff\xfeOK\xe2\x82</CurrentTransportState>"};
  });
  DlnaRenderer tv(renderer.url("/dev/desc.xml"));
  // Each of the two invalid bytes becomes one U+FFFD (ef bf bd), while the cut-off sequence
  // becomes a single one for both its bytes.
  EXPECT_EQ(tv.state(), "\xef\xbf\xbd\xef\xbf\xbdOK\xef\xbf\xbd");
}

TEST(DlnaRenderer, ErrorAnswersBecomeUpnpErrors) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // The message is made of the action, the errorCode and the errorDescription. A part that cannot
  // be read becomes "unknown", and a description that spans two lines counts as unreadable. The
  // elements are found without a proper fault around them.
  const Case cases[] = {
      {500,
       "<?xml version=\"1.0\"?><s:Envelope><s:Body><s:Fault><faultcode>s:Client</faultcode>"
       "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>701</errorCode>"
       "<errorDescription>Transition not available</errorDescription></UPnPError></detail>"
       "</s:Fault></s:Body></s:Envelope>",
       "Pause: UPnP error 701 Transition not available"},
      {500, "<errorCode>501</errorCode><errorDescription>two\nlines</errorDescription>",
       "Pause: UPnP error 501 unknown"},
      {404, "not found", "Pause: UPnP error unknown unknown"},
  };
  for (const auto& c : cases) {
    FakeRenderer renderer([&](const testing::RecordedRequest& r) -> testing::CannedResponse {
      if (r.method == "GET") return {200, testing::simple_description()};
      // Every POST gets this answer. After the 701 the state query fails in the same way, so the
      // refusal of Pause is what gets reported.
      return {c.status, c.body};
    });
    DlnaRenderer tv(renderer.url("/dev/desc.xml"));
    try {
      tv.control_action("pause");
      ADD_FAILURE() << "no failure for " << c.body;
    } catch (const CodedError& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(test::code_text(e), "playback_failed");
    }
  }
}

TEST(DlnaRenderer, RendererThatStopsAnsweringIsNotACodedError) {
  std::unique_ptr<DlnaRenderer> tv;
  {
    // Ends with the block, once the description has been read, so the calls below meet a closed
    // port.
    FakeRenderer renderer([](const testing::RecordedRequest&) {
      return testing::CannedResponse{200, testing::simple_description()};
    });
    tv = std::make_unique<DlnaRenderer>(renderer.url("/dev/desc.xml"));
  }
  EXPECT_THROW(tv->state(), HttpError);
  // Fails on its first step, the question for the current state.
  EXPECT_THROW(tv->play_url("http://10.0.0.1/v.mp4"), HttpError);
}

// -- state, control ---------------------------------------------------------

TEST_F(RendererFixture, StateIsTheReportedWordOrUnknown) {
  auto tv = make_tv();
  script->state = [] { return std::string("PAUSED_PLAYBACK"); };
  EXPECT_EQ(tv->state(), "PAUSED_PLAYBACK");
  // A word outside the standard set is passed on unchanged; no list of known words is applied.
  script->state = [] { return std::string("CUSTOM_WORD"); };
  EXPECT_EQ(tv->state(), "CUSTOM_WORD");
  // An empty element inside the state gives the empty word, while the unclosed one below gives
  // UNKNOWN. Callers have to expect both.
  script->state = [] { return std::string("<x/>"); };
  EXPECT_EQ(tv->state(), "");
  script->state = [] { return std::string("<unclosed>"); };
  EXPECT_EQ(tv->state(), "UNKNOWN");
}

TEST_F(RendererFixture, ControlActionsMapToSoapActions) {
  auto tv = make_tv();
  tv->control_action("stop");
  tv->control_action("pause");
  tv->control_action("play");
  // actions() holds the POSTs alone, whereas requests() starts with the GET of the description;
  // that is why Stop is at index 1 below.
  EXPECT_THAT(renderer.actions(), ElementsAre("Stop", "Pause", "Play"));
  auto requests = renderer.requests();
  // Play needs a Speed argument; Stop and Pause have no argument besides InstanceID.
  EXPECT_THAT(requests.back().body, ::testing::HasSubstr("<InstanceID>0</InstanceID><Speed>1"
                                                         "</Speed></u:Play>"));
  EXPECT_THAT(requests[1].body, ::testing::HasSubstr("<InstanceID>0</InstanceID></u:Stop>"));
}

TEST_F(RendererFixture, UnknownActionSendsNothing) {
  auto tv = make_tv();
  // Names are matched with their letter case, so the SOAP spelling "Play" is refused. "seek" is
  // refused as well, although the renderer has a seek method of its own.
  for (const char* action : {"seek", "", "STOP", "Play"}) {
    try {
      tv->control_action(action);
      ADD_FAILURE() << action;
    } catch (const CodedError& e) {
      EXPECT_EQ(e.what(), std::string("unknown action ") + action);
      EXPECT_EQ(test::code_text(e), "bad_request");
    }
  }
  EXPECT_TRUE(renderer.actions().empty());
}

// Renderers answer 701 "Transition not available" to Pause when paused and
// Play when playing; the request asked for the state the TV is in already.
TEST_F(RendererFixture, TransitionNotAvailableInTheAskedStateSucceeds) {
  struct Case {
    const char* action;
    const char* soap;
    const char* state;  // reported after the refusal
    const char* code;
    bool ok;
  };
  // Stop is satisfied by either word for nothing playing, but TRANSITIONING does not pass for
  // PLAYING. Another code is reported even when the state fits, and 7010 shows that the code is
  // compared whole and not by its beginning.
  const Case cases[] = {
      {"pause", "Pause", "PAUSED_PLAYBACK", "701", true},
      {"play", "Play", "PLAYING", "701", true},
      {"stop", "Stop", "STOPPED", "701", true},
      {"stop", "Stop", "NO_MEDIA_PRESENT", "701", true},
      {"pause", "Pause", "STOPPED", "701", false},
      {"play", "Play", "PAUSED_PLAYBACK", "701", false},
      {"play", "Play", "TRANSITIONING", "701", false},
      {"pause", "Pause", "PAUSED_PLAYBACK", "501", false},
      {"pause", "Pause", "PAUSED_PLAYBACK", "7010", false},
  };
  auto tv = make_tv();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " in " + c.state + " refused " + c.code);
    script->fail_action = c.soap;
    script->fail_code = c.code;
    script->fail_description = "Transition not available";
    script->state = [&] { return std::string(c.state); };
    // One server records all the cases, so the calls of this case are those after this count.
    const std::size_t before = renderer.actions().size();
    if (c.ok) {
      EXPECT_NO_THROW(tv->control_action(c.action));
    } else {
      try {
        tv->control_action(c.action);
        ADD_FAILURE() << "no failure";
      } catch (const CodedError& e) {
        EXPECT_EQ(e.what(),
                  std::string(c.soap) + ": UPnP error " + c.code + " Transition not available");
        EXPECT_EQ(test::code_text(e), "playback_failed");
      }
    }
    auto actions = renderer.actions();
    // The state is asked only after a 701.
    std::vector<std::string> expected = {c.soap};
    // With other codes the refusal is final and no further request is made.
    if (std::string(c.code) == "701") expected.push_back("GetTransportInfo");
    EXPECT_EQ(std::vector<std::string>(actions.begin() + static_cast<long>(before), actions.end()),
              expected);
  }
  // When the state cannot be read either, the refusal is what is reported.
  script->fail_action = "Pause";
  script->fail_code = "701";
  // Makes state() return UNKNOWN, which matches none of the states that would excuse the refusal.
  script->state = [] { return std::string("<unclosed>"); };
  try {
    tv->control_action("pause");
    ADD_FAILURE() << "no failure";
  } catch (const CodedError& e) {
    EXPECT_STREQ(e.what(), "Pause: UPnP error 701 Transition not available");
  }
}

// A renderer that declares AVTransport:2 is called with that type.
TEST_F(RendererFixture, VersionTwoServiceIsCalledWithItsOwnType) {
  const std::string avt2 = "urn:schemas-upnp-org:service:AVTransport:2";
  // The document type declaration here has no content of its own and is accepted.
  script->description =
      "<?xml version=\"1.0\"?><!DOCTYPE root><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
      "<device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:2</deviceType>"
      "<friendlyName>New TV</friendlyName><serviceList><service><serviceType>" +
      avt2 +
      "</serviceType><controlURL>AVTransport/control</controlURL></service>"
      "</serviceList></device></root>";
  auto tv = make_tv();
  // The declared type is kept as it is; it then appears both in the SOAPACTION header and as the
  // namespace of the action, and the two have to agree.
  EXPECT_EQ(tv->service_type(), avt2);
  EXPECT_EQ(tv->control(), renderer.url("/dev/AVTransport/control"));
  tv->control_action("pause");
  auto post = renderer.requests().back();
  EXPECT_EQ(post.target, "/dev/AVTransport/control");
  EXPECT_EQ(post.header("SOAPACTION"), "\"" + avt2 + "#Pause\"");
  EXPECT_EQ(post.body,
            "<?xml version=\"1.0\"?>"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
            "<s:Body><u:Pause xmlns:u=\"" +
                avt2 + "\"><InstanceID>0</InstanceID></u:Pause></s:Body></s:Envelope>");
}

// -- play_url -----------------------------------------------------------------

TEST_F(RendererFixture, PlaySendsStopOnlyWhenNotAlreadyStopped) {
  struct Case {
    std::string before;
    bool stop;
  };
  // Only the two words for nothing playing save the Stop. An empty or unreadable state counts as
  // possibly playing, so Stop is sent to be sure.
  const Case cases[] = {{"STOPPED", false}, {"NO_MEDIA_PRESENT", false},
                        {"PLAYING", true},  {"PAUSED_PLAYBACK", true},
                        {"", true},         {"a\nb" /* UNKNOWN */, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    // A server for each case, so that its list of actions starts empty.
    FakeRenderer local(testing::scripted_handler(script));
    int polls = 0;
    // The first answer is the state before playing, and later ones say PLAYING, so the poll ends
    // after one query.
    script->state = [&] { return polls++ == 0 ? c.before : std::string("PLAYING"); };
    TvOptions options;
    clock.install(options);
    DlnaRenderer tv(local.url("/dev/desc.xml"), options);
    tv.play_url("http://10.0.0.2/v.mp4");
    if (c.stop) {
      // The order is part of the contract: ask the state, stop what runs, set the address, play,
      // then poll.
      EXPECT_THAT(local.actions(), ElementsAre("GetTransportInfo", "Stop", "SetAVTransportURI",
                                               "Play", "GetTransportInfo"));
    } else {
      EXPECT_THAT(local.actions(),
                  ElementsAre("GetTransportInfo", "SetAVTransportURI", "Play", "GetTransportInfo"));
    }
  }
}

TEST_F(RendererFixture, PlayEscapesTitleOnceInsideAndTwiceInTheMetadata) {
  // Lets play_url return at its first poll.
  script->state = [] { return std::string("PLAYING"); };
  auto tv = make_tv();
  tv->play_url("http://10.0.0.2:8000/p?k=a&t=1", "Tom & \"Jerry\" <3 'x'");
  auto requests = renderer.requests();
  auto set = std::find_if(requests.begin(), requests.end(),
                          [](const auto& r) { return r.soap_action() == "SetAVTransportURI"; });
  // An ASSERT, because the iterator is dereferenced below.
  ASSERT_NE(set, requests.end());
  // The address is element text here and is escaped once, so its & arrives as &amp;. The metadata
  // is an XML document carried as text, so its own angle brackets are escaped too.
  EXPECT_THAT(set->body,
              ::testing::HasSubstr("<InstanceID>0</InstanceID>"
                                   "<CurrentURI>http://10.0.0.2:8000/p?k=a&amp;t=1</CurrentURI>"
                                   "<CurrentURIMetaData>&lt;DIDL-Lite "));
  // The title is escaped for the inner document and then again with all of it: & becomes &amp; and
  // then &amp;amp;. Escaped once, it would break the inner document as soon as the renderer
  // unpacks it.
  EXPECT_THAT(set->body, ::testing::HasSubstr(
                             "&lt;dc:title&gt;Tom &amp;amp; &amp;quot;Jerry&amp;quot; &amp;lt;3 "
                             "&amp;#x27;x&amp;#x27;&lt;/dc:title&gt;"));
  EXPECT_THAT(set->body, ::testing::HasSubstr("&gt;http://10.0.0.2:8000/p?k=a&amp;amp;t=1&lt;/res"
                                              "&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;"
                                              "</CurrentURIMetaData></u:SetAVTransportURI>"));
  EXPECT_THAT(set->body, ::testing::HasSubstr("&lt;dc:title&gt;"));
  // The default title.
  tv->play_url("http://10.0.0.2/v");
  EXPECT_THAT(renderer.requests().back().body, ::testing::Not(::testing::HasSubstr("Jerry")));
  bool default_title = false;
  // Looks through every request, since SetAVTransportURI is followed by Play and a state query and
  // is not the last.
  for (const auto& r : renderer.requests()) {
    default_title = default_title ||
                    r.body.find("&lt;dc:title&gt;X video&lt;/dc:title&gt;") != std::string::npos;
  }
  EXPECT_TRUE(default_title);
}

TEST_F(RendererFixture, PollRules) {
  struct Case {
    const char* what;
    std::function<std::string(double)> state_at;  // by seconds since Play
    std::optional<std::string> error;             // none: play_url succeeds
    std::size_t polls;                            // GetTransportInfo after Play
  };
  // The counts follow from polls at 0, 0.5, 1 s and so on after Play. Playing from 4 s on is seen
  // by the 9th poll. STOPPED is tolerated up to and including 5 s, so the 12th poll, at 5.5 s,
  // fails. Other states run to the limit of 10 s, with the 20th poll at 9.5 s. The last case shows
  // that the 5 s count from Play and not from the first STOPPED: at 6 s, the 13th poll, it fails
  // at once.
  const Case cases[] = {
      {"stopped for 4 s, then playing", [](double t) { return t < 4 ? "STOPPED" : "PLAYING"; },
       std::nullopt, 9},
      {"no media for exactly 5 s, then playing",
       [](double t) { return t <= 5 ? "NO_MEDIA_PRESENT" : "PLAYING"; }, std::nullopt, 12},
      {"stopped beyond 5 s", [](double) { return "STOPPED"; },
       "TV did not start playback (state STOPPED)", 12},
      {"no media beyond 5 s", [](double) { return "NO_MEDIA_PRESENT"; },
       "TV did not start playback (state NO_MEDIA_PRESENT)", 12},
      {"transitioning forever", [](double) { return "TRANSITIONING"; },
       "TV did not start playback in time", 20},
      {"paused forever", [](double) { return "PAUSED_PLAYBACK"; },
       "TV did not start playback in time", 20},
      {"no state word forever", [](double) { return "\n"; }, "TV did not start playback in time",
       20},
      {"transitioning, then stopped late",
       [](double t) { return t < 6 ? "TRANSITIONING" : "STOPPED"; },
       "TV did not start playback (state STOPPED)", 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> played{false};
    std::atomic<double> play_time{0};
    // Says STOPPED until Play has arrived, so no Stop is sent and the state function of the case
    // sees time from Play on.
    script->state = [&] {
      return played ? c.state_at(clock.t - play_time) : std::string("STOPPED");
    };
    script->fail_action.clear();
    // Note the time of Play when the renderer sees it.
    auto handler = testing::scripted_handler(script);
    FakeRenderer timed([&](const testing::RecordedRequest& r) {
      if (r.soap_action() == "Play") {
        // Set before the flag: a state answer that sees played as true then also finds the right
        // start time.
        play_time = clock.t.load();
        played = true;
      }
      // The scripted handler still gives the answer; the wrapper just takes note of the time.
      return handler(r);
    });
    TvOptions options;
    clock.install(options);
    DlnaRenderer tv(timed.url("/dev/desc.xml"), options);
    if (c.error) {
      try {
        tv.play_url("http://10.0.0.2/v.mp4");
        ADD_FAILURE() << "played";
      } catch (const CodedError& e) {
        EXPECT_EQ(e.what(), *c.error);
        EXPECT_EQ(test::code_text(e), "playback_failed");
      }
    } else {
      tv.play_url("http://10.0.0.2/v.mp4");
    }
    auto actions = timed.actions();
    // The extra one is the query that play_url makes before it sets the address.
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "GetTransportInfo"), 1 + c.polls);
  }
}

TEST_F(RendererFixture, PlayStopsAtTheFirstFailingCall) {
  // Stop is not in the list because the script's default state is STOPPED, for which it is not
  // sent.
  for (const char* failing : {"GetTransportInfo", "SetAVTransportURI", "Play"}) {
    SCOPED_TRACE(failing);
    FakeRenderer local(testing::scripted_handler(script));
    script->fail_action = failing;
    TvOptions options;
    clock.install(options);
    DlnaRenderer tv(local.url("/dev/desc.xml"), options);
    try {
      tv.play_url("http://10.0.0.2/v.mp4");
      ADD_FAILURE() << "played";
    } catch (const CodedError& e) {
      // The code and the text are the script's defaults.
      EXPECT_EQ(e.what(), std::string(failing) + ": UPnP error 501 Action Failed");
      EXPECT_EQ(test::code_text(e), "playback_failed");
    }
    // The failing call is the last one recorded: after a refused SetAVTransportURI, for example,
    // no Play follows.
    EXPECT_EQ(local.actions().back(), failing);
  }
}

TEST(DlnaRenderer, PollWithTheRealClock) {
  // Short real timings: the default clock and sleep path works end to end.
  std::atomic<int> polls{0};
  FakeRenderer renderer([&](const testing::RecordedRequest& r) -> testing::CannedResponse {
    if (r.method == "GET") return {200, testing::simple_description()};
    // An empty body with status 200 is enough for success; the answers to Stop, SetAVTransportURI
    // and Play are not required to hold anything.
    if (r.soap_action() != "GetTransportInfo") return {200, ""};
    // The first query comes before Play, so the total of 4 is that one and three polls: two that
    // read TRANSITIONING and one that reads PLAYING.
    return {200, testing::transport_info_answer(++polls >= 4 ? "PLAYING" : "TRANSITIONING")};
  });
  TvOptions options;
  // All three values are in seconds. The short interval keeps the test quick, and the wide limits
  // keep a slow machine from failing it.
  options.poll_interval = 0.01;
  options.stopped_grace = 5;
  options.start_limit = 30;
  DlnaRenderer tv(renderer.url("/dev/desc.xml"), options);
  tv.play_url("http://10.0.0.2/v.mp4");
  EXPECT_EQ(polls.load(), 4);
}

}  // namespace
}  // namespace lumeway
