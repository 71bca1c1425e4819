/*
 * Fixes how split_url cuts a text into scheme, user info, host, port and path, and where it gives
 * nothing. There are three outcomes: parts with has_authority set, parts whose text after a scheme
 * is all path, and std::nullopt for a bad authority or an overlong text. split_url keeps letters
 * as written, so the last test covers the helpers that fold or ignore case.
 */
#include "util/url_parts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumeway {
namespace {

TEST(SplitUrl, TakesAddressesApart) {
  struct Case {
    std::string url, scheme, user_info, host;
    // Optional, because port 0 and no port are different results: "[::1]:0" gives 0, while
    // "[::1]:/" gives std::nullopt.
    std::optional<std::uint16_t> port;
    std::string path;
  };
  const Case cases[] = {
      {"http://192.168.1.20:49152/desc.xml?v=1#x", "http", "", "192.168.1.20", 49152,
       "/desc.xml?v=1#x"},
      {"HTTPS://Example.COM", "HTTPS", "", "Example.COM", std::nullopt, ""},  // no path
      {"http://host?q", "http", "", "host", std::nullopt, "?q"},
      {"http://[FE80::1%25eth0]:8080/d", "http", "", "FE80::1%25eth0", 8080, "/d"},
      {"http://[::1]/", "http", "", "::1", std::nullopt, "/"},
      {"http://[::1]:/", "http", "", "::1", std::nullopt, "/"},   // empty port
      {"http://u:p@w@host:1/", "http", "u:p@w", "host", 1, "/"},  // the last "@" ends it
      {"http://@host", "http", "", "host", std::nullopt, ""},
      {"http://user@[::1]:0", "http", "user", "::1", 0, ""},
      {"file:///etc/hostname", "file", "", "", std::nullopt, "/etc/hostname"},  // empty host
      {"http://:80/x", "http", "", "", 80, "/x"},
      {"x+y.z-1://h:65535", "x+y.z-1", "", "h", 65535, ""},
      {"//host:8/p", "", "", "host", 8, "/p"},  // no scheme
  };
  for (const Case& c : cases) {
    std::optional<UrlParts> parts = split_url(c.url);
    // Stops the test here, since the lines below dereference the optional.
    ASSERT_TRUE(parts) << c.url;
    EXPECT_TRUE(parts->has_authority) << c.url;
    EXPECT_EQ(parts->scheme, c.scheme) << c.url;
    EXPECT_EQ(parts->user_info, c.user_info) << c.url;
    EXPECT_EQ(parts->host, c.host) << c.url;
    EXPECT_EQ(parts->port, c.port) << c.url;
    EXPECT_EQ(parts->path, c.path) << c.url;
  }
}

TEST(SplitUrl, TextWithoutAnAuthorityIsAllPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"http:/one-slash", "/one-slash"}, {"mailto:a@b", "a@b"}, {"/tmp/v.mp4", "/tmp/v.mp4"},
      {"1http://x", "1http://x"},  // a scheme starts with a letter
      {"ht_tp://x", "ht_tp://x"},        {":x", ":x"},          {"", ""},
  };
  for (const auto& [url, path] : cases) {
    std::optional<UrlParts> parts = split_url(url);
    ASSERT_TRUE(parts) << url;
    EXPECT_FALSE(parts->has_authority) << url;
    EXPECT_EQ(parts->host, "") << url;
    EXPECT_EQ(parts->path, path) << url;
  }
}

TEST(SplitUrl, RefusesAnAuthorityItCannotRead) {
  // A port is digits only, up to 65535, and after "]" only a colon, the path or the end may
  // follow.
  for (const char* bad :
       {"http://h:65536/", "http://h:99999999999999999999", "http://h:-1", "http://h:8a",
        "http://h:1:2", "http://h: 80", "http://[::1", "http://[::1]x/", "http://[::1]80"}) {
    EXPECT_EQ(split_url(bad), std::nullopt) << bad;
  }
  // The prefix adds 9 bytes to MAX_URL_BYTES, so this well-formed address is refused for its
  // length alone.
  std::string long_url = "http://h/" + std::string(MAX_URL_BYTES, 'a');
  EXPECT_EQ(split_url(long_url), std::nullopt);
}

TEST(SplitUrl, SchemesAndHostsInLowerCase) {
  EXPECT_EQ(url_scheme("HtTpS://x"), "https");
  EXPECT_EQ(url_scheme("no-scheme"), "");
  EXPECT_EQ(url_scheme("1a:b"), "");
  // "http:x" has no authority and still counts, because the scheme decides.
  for (const char* web : {"http://x/v.mp4", "HTTPS://x", "http:x"}) EXPECT_TRUE(is_web_url(web));
  // The scheme must match as a whole and be followed by a colon, and a leading space is not
  // skipped.
  for (const char* other : {"ftp://x/v.mp4", "/tmp/v.mp4", "", "file:///etc/passwd", "https",
                            "httpx://x", " http://x"}) {
    EXPECT_FALSE(is_web_url(other)) << other;
  }
  EXPECT_EQ(host_in_lower_case("TV.Local"), "tv.local");
  EXPECT_EQ(host_in_lower_case("FE80::1%Eth0"),
            "fe80::1%Eth0");  // an interface name keeps its case
}

}  // namespace
}  // namespace lumeway
