/*
 * Checks url_host, which reads the host out of an address, and resolve_url_reference, which makes
 * a reference absolute against a base. They fail differently: url_host gives an empty string, the
 * resolver throws std::runtime_error. Results are compared as exact text, so changes to escaping,
 * port form or dot segments show up here.
 */
#include "util/url_reference.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

namespace lumeway {
namespace {

// The host comes without brackets, user info or port and in lower case, except for what follows
// "%" in an IPv6 address. A port out of range empties the result even though the host itself is
// readable.
TEST(UrlReference, HostOfAnAddress) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://192.168.1.20:49152/desc.xml", "192.168.1.20"},
      {"http://TV.Local/desc.xml", "tv.local"},
      {"HTTP://user:pw@Example.COM:80?x#y", "example.com"},
      {"http://[FE80::1%25Eth0]:8080/d", "fe80::1%25Eth0"},
      {"http://[::1]/d", "::1"},
      {"http://host", "host"},
      {"no-scheme", ""},
      {"http:/one-slash", ""},
      {"http://[::1/d", ""},  // an address curl would refuse as well
      {"http://host:99999/d", ""},
      {"", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(url_host(url), host) << url;
}

// The base loses its query and last path segment before joining: "/dev/desc.xml?v=1" becomes
// "/dev/", and "../ctl" then climbs to "/ctl". A reference with its own authority replaces host
// and port, so the result can point to another machine.
TEST(UrlReference, ResolvesControlReferences) {
  const std::string base = "http://10.0.0.5:49152/dev/desc.xml?v=1";
  const std::pair<std::string, std::string> cases[] = {
      {"/upnp/control", "http://10.0.0.5:49152/upnp/control"},
      {"ctl", "http://10.0.0.5:49152/dev/ctl"},
      {"../ctl", "http://10.0.0.5:49152/ctl"},
      {"ctl?x=1", "http://10.0.0.5:49152/dev/ctl?x=1"},
      {"//10.0.0.6:1/x", "http://10.0.0.6:1/x"},
      {"http://10.0.0.7:2/y", "http://10.0.0.7:2/y"},
      {"a b", "http://10.0.0.5:49152/dev/a%20b"},
  };
  for (const auto& [reference, absolute] : cases) {
    EXPECT_EQ(resolve_url_reference(base, reference), absolute) << reference;
  }
}

// The forms libcurl's URL API gave before the resolution was our own.
TEST(UrlReference, ResolvesAsLibcurlDid) {
  // Surplus ".." segments stop at the root, and names such as "..a" are ordinary. A space becomes
  // "%20" in path and fragment but "+" in the query. Non-ASCII bytes are escaped in lower-case hex
  // in the path yet kept in the host, and an existing "%41" stays. The scheme is lowered, the host
  // is not; port "0080" becomes 80, and an empty port or query is dropped.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"http://h/a/b/c", "../../../../x", "http://h/x"},
      {"http://h/a/b/c", "a/./b/../c", "http://h/a/b/a/c"},
      {"http://h/a/b/c", "/x/..", "http://h/"},
      {"http://h/a/b/c", "/a//.", "http://h/a//"},
      {"http://h/a/b/c", "..a/.b", "http://h/a/b/..a/.b"},
      {"http://h/a/b/c", "?", "http://h/a/b/c"},
      {"http://h/a/b/c", "a?b c#d e", "http://h/a/b/a?b+c#d%20e"},
      {"http://h/a/b/c", "a\xc3\xa9%41", "http://h/a/b/a%c3%a9%41"},
      {"http://h/a/b/c", "HTTP://X.Y:0080", "http://X.Y:80/"},
      {"http://h?x=1", "y", "http://h/y"},
      {"HTTP://u:p@[FE80::1%25eth0]:/d/e", "f", "http://u:p@[FE80::1%25eth0]/d/f"},
      {"http://h/", "//[::1]:8?q", "http://[::1]:8/?q"},
      {"http://\xc3\xbc.de/", "x", "http://\xc3\xbc.de/x"},
  };
  for (const auto& [base, reference, absolute] : cases) {
    EXPECT_EQ(resolve_url_reference(base, reference), absolute) << base << " " << reference;
  }
}

TEST(UrlReference, RefusesAddressesWithoutAUsableHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"/relative", "x"},       {"http:/one-slash", "x"},   {"http://h h/", "x"},
      {"http://a@b@c/", "x"},   {"http://[zz]/", "x"},      {"http://[::1]x/", "x"},
      {"http://h:65536/", "x"}, {"http://:80/", "x"},       {"http://h<>/", "x"},
      {"http://h/", "//h h/"},  {"http://h/", "//[zz]/"},   {"http://h/", "mailto:a@b"},
      {"http://h/", "a\x01"},   {"http://h\x7f/", "x"},     {std::string("http://h/\0", 10), "x"},
      {"http://h/", "http:/x"}, {"http://h/", "//h:99999"}, {"http://h/", "//"},
  };
  for (const auto& [base, reference] : cases) {
    EXPECT_THROW(resolve_url_reference(base, reference), std::runtime_error)
        << base << " " << reference;
  }
}

}  // namespace
}  // namespace lumeway
