// How a host finds, starts and replaces the proxy process, with the control
// socket and the process start faked.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/coded_error.h"
#include "proxy/proxy_client.h"
#include "support/error_code.h"

namespace lumeway {
namespace {

using Outcome = ProxyExchange::Outcome;

// A scripted proxy side: each ask takes the next outcome (the last one
// repeats); records what the host did.
struct FakeProxySide {
  // Needs at least one entry before the first ask, since even index 0 is out of range in an empty
  // list.
  std::vector<Outcome> outcomes;
  ControlAnswer answer{true, "http://10.0.0.2:4000/k.mp4", "", std::nullopt, std::nullopt};
  bool start_fails = false;
  int asks = 0, starts = 0, ends = 0, pauses = 0;

  // The returned functions point back at this object and count in it, so it must outlive them.
  ProxyClientSeams seams() {
    ProxyClientSeams s;
    s.ask = [this](const ControlRequest& request) {
      EXPECT_EQ(request.upstream, "https://video.example/v.mp4");
      EXPECT_EQ(request.tv_host, "10.0.0.9");
      ProxyExchange exchange;
      // With {nobody, silent}, ask 0 gives nobody and ask 1 and later ones give silent.
      exchange.outcome = outcomes[std::min<std::size_t>(asks, outcomes.size() - 1)];
      ++asks;
      // Filled in whatever the outcome, so the caller has to go by the outcome before it uses the
      // address.
      exchange.answer = answer;
      exchange.why = "scripted";
      return exchange;
    };
    s.start_proxy = [this] {
      // Counted before the throw, so a start that fails still shows as one attempt.
      ++starts;
      if (start_fails) throw std::runtime_error("no processes left");
    };
    s.end_silent_proxy = [this] { ++ends; };
    // Returns at once: the tests count the pauses instead of sitting through the start wait.
    s.pause = [this](std::chrono::milliseconds) { ++pauses; };
    return s;
  }
  std::string call() {
    return request_proxy_url("https://video.example/v.mp4", "10.0.0.9", seams()).url;
  }
};

TEST(ProxyClient, FindsStartsOrReplacesTheProxyProcess) {
  struct Case {
    const char* what;
    std::vector<Outcome> outcomes;
    int starts, ends, asks;
  };
  // Three times nobody and then an answer makes four asks but a single start: asking again must
  // not start another process.
  const Case cases[] = {
      {"a running proxy is reused", {Outcome::answered}, 0, 0, 1},
      {"none listening: one is started and asked until it answers",
       {Outcome::nobody, Outcome::nobody, Outcome::nobody, Outcome::answered},
       1,
       0,
       4},
      {"a silent one is ended before a new one starts",
       {Outcome::silent, Outcome::answered},
       1,
       1,
       2},
  };
  // A fresh side for each case, so its counts begin at zero.
  for (const Case& c : cases) {
    FakeProxySide side;
    side.outcomes = c.outcomes;
    EXPECT_EQ(side.call(), "http://10.0.0.2:4000/k.mp4") << c.what;
    EXPECT_EQ(side.starts, c.starts) << c.what;
    EXPECT_EQ(side.ends, c.ends) << c.what;
    EXPECT_EQ(side.asks, c.asks) << c.what;
  }
}

TEST(ProxyClient, ACastFailsPlainlyWhenNoProxyComesUp) {
  struct Case {
    const char* what;
    std::vector<Outcome> outcomes;
    bool start_fails;
    // An upper bound, not an exact count: the first ask, plus at most one for each poll that fits
    // into the start wait.
    int most_asks;
  };
  const Case cases[] = {
      {"the process cannot be started", {Outcome::nobody}, true, 1},
      {"the new process never listens",
       {Outcome::nobody},
       false,
       1 + static_cast<int>(PROXY_START_WAIT / PROXY_START_POLL)},
      {"the new process accepts but never answers", {Outcome::nobody, Outcome::silent}, false, 2},
  };
  for (const Case& c : cases) {
    FakeProxySide side;
    side.outcomes = c.outcomes;
    side.start_fails = c.start_fails;
    try {
      side.call();
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const CodedError& e) {
      EXPECT_EQ(test::code_text(e), "playback_failed") << c.what;
    }
    EXPECT_EQ(side.starts, 1) << c.what << ": started once, not in a loop";
    // The last outcome repeats without end, so only the client's own limit stops the asking.
    EXPECT_LE(side.asks, c.most_asks) << c.what;
    EXPECT_LE(side.pauses, static_cast<int>(PROXY_START_WAIT / PROXY_START_POLL)) << c.what;
  }
}

// An answer with ok false must surface as an exception that keeps the proxy's text, and its code
// where there is one.
TEST(ProxyClient, TheProxysRefusalIsTheCastsFailure) {
  FakeProxySide coded;
  coded.outcomes = {Outcome::answered};
  coded.answer = {false, "", "the video address is not a web address", "bad_request", std::nullopt};
  try {
    coded.call();
    ADD_FAILURE() << "no failure";
  } catch (const CodedError& e) {
    EXPECT_STREQ(e.what(), "the video address is not a web address");
    EXPECT_EQ(test::code_text(e), "bad_request");
  }
  FakeProxySide uncoded;
  uncoded.outcomes = {Outcome::answered};
  uncoded.answer = {false, "", "no route to host", std::nullopt, std::nullopt};
  try {
    uncoded.call();
    ADD_FAILURE() << "no failure";
  } catch (const CodedError&) {
    ADD_FAILURE() << "a failure without a code stays without one";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no route to host");
  }
  // A refusal is still an answer from a running proxy, so neither call may start another.
  EXPECT_EQ(coded.starts + uncoded.starts, 0);
}

TEST(ProxyClient, OnlyWebAddressesAreSentAtAll) {
  FakeProxySide side;
  // Scripted to succeed, so an address that slipped through would return normally and reach the
  // ADD_FAILURE below.
  side.outcomes = {Outcome::answered};
  for (const char* upstream : {"ftp://x/v.mp4", "/tmp/v.mp4", "file:///etc/passwd"}) {
    try {
      // Called directly because call() has a fixed web address built in.
      request_proxy_url(upstream, "10.0.0.9", side.seams());
      ADD_FAILURE() << upstream;
    } catch (const CodedError& e) {
      EXPECT_EQ(test::code_text(e), "bad_request") << upstream;
    }
  }
  EXPECT_EQ(side.asks, 0);
}

}  // namespace
}  // namespace lumeway
