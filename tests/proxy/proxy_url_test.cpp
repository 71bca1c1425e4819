// Registering videos: addresses, schemes, servers, and the process's proxy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <tuple>

#include "base/coded_error.h"
#include "proxy/lan_proxy.h"
#include "proxy/proxy_local_address.h"
#include "proxy/proxy_test_support.h"
#include "support/error_code.h"

namespace lumeway {
namespace {

using namespace test;

// Tries refused and accepted addresses on one proxy, so the server count taken between the two
// loops speaks for the refused ones alone.
TEST(ProxyUrl, OnlyWebAddressesAreAccepted) {
  LanProxy proxy;
  for (const char* upstream : {"ftp://example.com/v.mp4", "/tmp/v.mp4", "", "file:///etc/passwd",
                               "http//x", ":http://x", "data:video/mp4,abc"}) {
    try {
      proxy.url_for(upstream, "127.0.0.1");
      // Records the failure without throwing, so the loop still tries the addresses that follow.
      ADD_FAILURE() << upstream << " was accepted";
    } catch (const CodedError& e) {
      EXPECT_STREQ(e.what(), "the video address is not a web address") << upstream;
      EXPECT_EQ(test::code_text(e), "bad_request") << upstream;
    }
  }
  EXPECT_EQ(proxy.server_count(), 0u) << "a refused address starts no server";
  for (const char* upstream : {"HTTPS://video.example/v.mp4", "http://x/v", "Http://x"}) {
    EXPECT_NO_THROW(proxy.url_for(upstream, "127.0.0.1")) << upstream;
  }
}

TEST(ProxyUrl, AddressOnTheInterfaceFacingTheDevice) {
  LanProxy proxy;
  std::string first = proxy.url_for("https://video.example/a.m3u8", "127.0.0.1");
  std::string second = proxy.url_for("https://video.example/a.m3u8", "localhost");
  for (const auto& url : {first, second}) {
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    ASSERT_TRUE(url.ends_with(".mp4")) << url;
  }
  auto [port1, key1] = split_proxy_url(first);
  auto [port2, key2] = split_proxy_url(second);
  EXPECT_EQ(port1, port2) << "one server per local address";
  EXPECT_NE(key1, key2) << "the same upstream again gets a new key";
  EXPECT_EQ(key1.size(), 11u);
  // Rebuilds the whole address from its parts, so anything extra in it, such as a query, would
  // show.
  EXPECT_EQ(first, "http://127.0.0.1:" + std::to_string(port1) + "/" + key1 + ".mp4");
  EXPECT_EQ(proxy.server_count(), 1u);
}

TEST(ProxyUrl, DevicesOnOtherInterfacesGetTheirOwnServer) {
  // This machine's own non-loopback address: traffic to it stays inside.
  std::string other_address = non_loopback_address();
  if (other_address.empty()) GTEST_SKIP() << "no address besides loopback";
  // Facing one of its own addresses, the machine uses that very address; the URL check below
  // relies on this.
  EXPECT_EQ(local_address_facing(other_address), other_address);
  LanProxy proxy;
  auto [port1, key1] = split_proxy_url(proxy.url_for("http://127.0.0.1:9/1", "127.0.0.1"));
  std::string other = proxy.url_for("http://127.0.0.1:9/2", other_address);
  EXPECT_TRUE(other.starts_with("http://" + other_address + ":")) << other;
  auto [port2, key2] = split_proxy_url(other);
  EXPECT_EQ(proxy.server_count(), 2u);
  // The key table is shared: either server serves either key (502: found,
  // but nothing listens upstream).
  for (auto [host, port, key] : {std::tuple{std::string("127.0.0.1"), port1, key2},
                                 std::tuple{other_address, port2, key1}}) {
    DeviceConnection device(port, host);
    device.send(request_text("GET", "/" + key + ".mp4"));
    auto reply = device.read_reply();
    // Has to be fatal, since the next line reads through the optional.
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 502);
  }
}

TEST(ProxyUrl, UnreachableDeviceFailsWithoutCode) {
  LanProxy proxy;
  try {
    proxy.url_for("http://x/v.mp4", "");
    ADD_FAILURE() << "an empty host was accepted";
  } catch (const CodedError&) {
    // This handler stands before the one for std::runtime_error, which would otherwise accept a
    // coded error that derives from it and hide the code.
    ADD_FAILURE() << "no code expected";
  } catch (const std::runtime_error&) {
  }
  // The failure must come before any server is started for the host.
  EXPECT_EQ(proxy.server_count(), 0u);
}

}  // namespace
}  // namespace lumeway
