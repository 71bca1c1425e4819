/*
 * Covers the path from a page address to the function that resolves it. A registry keeps patterns
 * in registration order and runs the function of the first match; SiteResolvers supplies a
 * registry already filled with the X entry, whose function takes the post ID from the address and
 * builds a request from it. The failure tests pin both message and code where there is one, and
 * use addresses that are rejected before a request is made.
 */
#include "resolver/resolver_registry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/coded_error.h"
#include "resolver/resolvers.h"
#include "resolver/x_resolver.h"
#include "resolver/x_token.h"
#include "support/error_code.h"

namespace lumeway {
namespace {

// The titles differ so that a test can tell from the result which function ran.
ResolvedVideo first_fn(const std::string&) { return {{Rendition{"first", 0, 0, 0}}, "one"}; }
ResolvedVideo second_fn(const std::string&) { return {{Rendition{"second", 0, 0, 0}}, "two"}; }
ResolvedVideo failing_fn(const std::string&) {
  throw CodedError("from resolver", ErrorCode::source_error);
}

TEST(ResolverRegistry, FirstMatchInRegistrationOrderBySearch) {
  ResolverRegistry registry;
  // Registration takes two calls: the first takes the name and pattern, the second takes the
  // function, adds the entry and returns that same function.
  EXPECT_EQ(registry.resolver("a", "video")(first_fn), &first_fn);  // handed back unchanged
  registry.resolver("b", "^https://")(second_fn);
  ASSERT_EQ(registry.entries().size(), 2u);
  EXPECT_EQ(registry.entries()[0].name, "a");
  // A match anywhere counts; the earlier entry wins.
  EXPECT_EQ(registry.resolve("https://site/a-video/1").title, "one");
  // This address lacks "video", so the first entry is passed over and the second matches on its
  // https prefix.
  EXPECT_EQ(registry.resolve("https://site/page").title, "two");
  EXPECT_EQ(registry.find("ftp://site/page"), nullptr);
}

TEST(ResolverRegistry, NoMatchAndFailuresPassThrough) {
  ResolverRegistry registry;
  registry.resolver("f", "fail")(failing_fn);
  try {
    registry.resolve("https://nothing/here");
    FAIL();
  } catch (const CodedError& e) {
    EXPECT_STREQ(e.what(), "this site is not supported yet");
    EXPECT_EQ(test::code_text(e), "unsupported_site");
  }
  try {
    // The resolver's own error reaches the caller as thrown, instead of being replaced by the
    // unsupported-site message.
    registry.resolve("https://x/fail");
    FAIL();
  } catch (const CodedError& e) {
    EXPECT_STREQ(e.what(), "from resolver");
  }
}

TEST(ResolverRegistry, BadPatternIsRefused) {
  ResolverRegistry registry;
  EXPECT_THROW(registry.resolver("bad", "(")(first_fn), std::invalid_argument);
  // The refused pattern must leave no half-made entry behind.
  EXPECT_TRUE(registry.entries().empty());
}

TEST(HostResolvers, HoldsOnlyTheXEntry) {
  SiteResolvers sites;
  // The result is dropped on purpose: asking for the registry twice must not register the entry a
  // second time.
  sites.registry();
  const auto& entries = sites.registry().entries();  // filled once
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "x");
  EXPECT_EQ(entries[0].function, &resolve_x_video);
}

TEST(HostResolvers, XPostPattern) {
  struct Case {
    const char* url;
    bool matches;
  };
  // A match needs lowercase https, one of two exact hosts without port or subdomain, a single
  // non-empty path segment, then /status/ and at least one digit. Whatever follows the digits is
  // accepted, such as a query, a fragment or a further path.
  const Case cases[] = {
      {"https://x.com/someone/status/1790000000000000000", true},
      {"https://twitter.com/someone/status/1", true},
      {"https://x.com/someone/status/1790000000000000000?s=20", true},
      {"https://x.com/someone/status/1790000000000000000/video/1", true},
      {"https://x.com/i/status/0012#frag", true},
      {"http://x.com/someone/status/1", false},
      {"https://www.x.com/someone/status/1", false},
      {"https://mobile.twitter.com/someone/status/1", false},
      {"https://x.com:443/someone/status/1", false},
      {"https://X.com/someone/status/1", false},
      {"https://Twitter.com/someone/status/1", false},
      {"HTTPS://x.com/someone/status/1", false},
      {"https://x.com//status/1", false},
      {"https://x.com/status/1", false},
      {"https://x.com/someone/status/", false},
      {"https://x.com/someone/status/abc", false},
      {"https://x.com/a/b/status/1", false},
      {"https://x.company/someone/status/1", false},
      {"https://x.com.evil/someone/status/1", false},
      {"see https://x.com/someone/status/1", false},  // only at the very start
      {"https://evil.example/?u=https://x.com/someone/status/1", false},
  };
  SiteResolvers sites;
  for (const auto& c : cases) {
    EXPECT_EQ(sites.registry().find(c.url) != nullptr, c.matches) << c.url;
  }
}

TEST(HostResolvers, UnsupportedPagesFailBeforeAnyRequest) {
  SiteResolvers sites;
  for (const char* url : {"http://x.com/someone/status/1", "https://youtube.com/watch?v=1", ""}) {
    try {
      sites.resolve(url);
      FAIL() << url;
    } catch (const CodedError& e) {
      EXPECT_STREQ(e.what(), "this site is not supported yet");
      EXPECT_EQ(test::code_text(e), "unsupported_site");
    }
  }
}

TEST(XResolver, PostIdIsTheFirstDigitsAfterStatus) {
  // The ID is kept as text, so the leading zeros of 0012 survive into the request.
  EXPECT_EQ(x_post_id("https://x.com/a/status/0012?s=20"), "0012");
  EXPECT_EQ(x_post_id("https://x.com/a/status/12/video/1"), "12");
  // The first /status/ is followed by a letter, so the search moves on to the next one and finds
  // 34.
  EXPECT_EQ(x_post_id("https://x.com/status/x/status/34"), "34");
  EXPECT_EQ(x_post_id("https://x.com/a/status/"), std::nullopt);
  EXPECT_EQ(x_post_id("https://x.com/a/statuses/1"), std::nullopt);
}

TEST(XResolver, NotAPostFailsWithUnsupportedSite) {
  try {
    // Called directly, the resolver bypasses the registry's pattern and has to reject the address
    // itself, with its own message but the same code.
    resolve_x_video("https://x.com/someone/likes");
    FAIL();
  } catch (const CodedError& e) {
    EXPECT_STREQ(e.what(), "not an X post URL");
    EXPECT_EQ(test::code_text(e), "unsupported_site");
  }
}

TEST(XResolver, IdTooLargeFailsWithoutCodeBeforeAnyRequest) {
  // A 1 followed by 400 zeros is 10^400, beyond the largest double, about 1.8 x 10^308.
  std::string url = "https://x.com/a/status/1" + std::string(400, '0');
  EXPECT_THROW(resolve_x_video(url), std::out_of_range);
}

TEST(XResolver, ProductionRequestAddress) {
  EXPECT_EQ(syndication_url(SYNDICATION_BASE, "0012", x_token("0012")),
            "https://cdn.syndication.twimg.com/tweet-result?id=0012&lang=en&token=3tu");
  // For ID 0 the token is empty, yet the token parameter is still written, with nothing after the
  // equals sign.
  EXPECT_EQ(syndication_url(SYNDICATION_BASE, "0", x_token("0")),
            "https://cdn.syndication.twimg.com/tweet-result?id=0&lang=en&token=");
  SyndicationOptions defaults;
  EXPECT_EQ(defaults.base, "https://cdn.syndication.twimg.com");
  EXPECT_EQ(defaults.connect_timeout, 10);
  EXPECT_EQ(defaults.read_timeout, 10);
}

}  // namespace
}  // namespace lumeway
