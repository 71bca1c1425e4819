// Which hosts a redirect from the Internet may not lead the proxy to.
#include "net/internal_address.h"

#include <gtest/gtest.h>

namespace lumeway {
namespace {

TEST(InternalAddress, HostsByRange) {
  struct Case {
    const char* host;
    bool internal;
  };
  // An IPv4 address inside an IPv6 one is judged by its IPv4 part, in hex too: in ::ffff:7f00:1,
  // 7f00 gives 127.0 and 1 gives 0.1, so it is 127.0.0.1.
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.2", true},
      {"0.0.0.0", true},
      {"10.0.0.1", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.15.0.1", false},
      {"172.32.0.1", false},
      {"192.168.1.20", true},
      {"192.169.1.1", false},
      {"169.254.1.1", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.63.255.255", false},
      {"100.128.0.1", false},
      {"8.8.8.8", false},
      {"192.0.2.10", false},
      {"::1", true},
      {"[::1]", true},
      {"::", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"2001:db8::1", false},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:10.1.2.3]", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:7f00:1", true},
      {"::127.0.0.1", true},
      {"2001:db8:0:0:0:0:0:1", false},
      {"localhost", true},
      {"LocalHost.", true},
      {"a.localhost", true},
      {"notlocalhost", false},
      {"example.com", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1::2::3", false},
      {"12345::1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_internal_host(c.host), c.internal) << c.host;
  }
}

}  // namespace
}  // namespace lumeway
