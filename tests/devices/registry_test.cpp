/*
 * Tests DeviceRegistry, which lists the devices found by two searches and turns a requested
 * location, or none, into one shared device object. A fake network supplies the searches and the
 * device factories, so no traffic occurs. Tests set its fields, build a registry from deps(), and
 * may change the fields later to play a network that changes between calls. The checks cover list
 * order, reuse of objects, the automatic choice and the error codes callers see.
 */
#include "devices/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/coded_error.h"
#include "support/error_code.h"
#include "support/fake_device.h"

namespace lumeway {
namespace {

using test::FakeDevice;

std::shared_ptr<Device> dlna_named(const std::string& location, const std::string& name) {
  return std::make_shared<FakeDevice>(DeviceKind::dlna,
                                      DeviceInfo{location, name, "10.0.0.9", "", "", 720, false});
}

// Has the signature of RegistryDeps::make_cast. Name and model are optional because a receiver can
// be requested by location alone; "host" then stands in for the name.
std::shared_ptr<Device> cast_from(const std::string& location,
                                  const std::optional<std::string>& name,
                                  const std::optional<std::string>& model) {
  return std::make_shared<FakeDevice>(
      DeviceKind::cast, DeviceInfo{location, name.value_or("host"), "10.0.0.7", "Google Inc.",
                                   model.value_or(""), 720, true});
}

struct FakeNetwork {
  std::vector<std::string> renderers;        // description addresses
  std::map<std::string, std::string> names;  // address -> friendly name
  std::vector<CastRecord> casts;
  // Atomic because make_dlna may run on several request threads at once. It counts attempts,
  // failed ones included.
  std::atomic<int> fetches{0};
  bool ssdp_fails = false;

  // The functions capture this, so the registry sees later changes to the fields, and the
  // FakeNetwork must outlive it. Each test therefore declares the network first.
  RegistryDeps deps() {
    RegistryDeps d;
    d.ssdp_find = [this] {
      if (ssdp_fails) throw CodedError("cannot search the network: down", ErrorCode::no_network);
      return renderers;
    };
    d.mdns_find = [this] { return casts; };
    d.make_dlna = [this](const std::string& location) -> std::shared_ptr<Device> {
      ++fetches;
      // Keeps the creation under way long enough for a second request for the same location to
      // arrive in the middle of it.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto it = names.find(location);
      // A location without a name plays a device that answers the search but cannot be used.
      if (it == names.end())
        throw CodedError("device has no AVTransport service", ErrorCode::device_unsupported);
      return dlna_named(location, it->second);
    };
    d.make_cast = cast_from;
    return d;
  }
};

CastRecord cast_record(const std::string& ip, const std::string& name) {
  return CastRecord{"cast://" + ip + ":8009", name, ip, "Chromecast", true};
}

TEST(Registry, ListsCastBeforeDlnaInCodePointOrder) {
  FakeNetwork net;
  // The broken address has no entry in names, so making its device throws. It is left out of the
  // list without spoiling the rest: six devices are found and five listed.
  net.renderers = {"http://a/1.xml", "http://a/2.xml", "http://a/3.xml", "http://a/broken.xml"};
  net.names = {{"http://a/1.xml", "living room"},
               {"http://a/2.xml", "Bedroom"},
               {"http://a/3.xml", "bedroom"}};
  net.casts = {cast_record("10.0.0.8", "kitchen"), cast_record("10.0.0.7", "Zed")};
  DeviceRegistry registry(net.deps());
  Json list = registry.list_devices();
  std::vector<std::string> order;
  for (const auto& r : list)
    order.push_back(r["kind"].get<std::string>() + ":" + r["name"].get<std::string>());
  // Kind decides first, then the name by code point, where capitals precede small letters: "Zed"
  // comes before "kitchen", and "Bedroom" before "bedroom".
  EXPECT_EQ(order, (std::vector<std::string>{"Cast:Zed", "Cast:kitchen", "DLNA:Bedroom",
                                             "DLNA:bedroom", "DLNA:living room"}));
  // Compared as text, so the order of the keys is fixed too; it differs between the two kinds.
  EXPECT_EQ(to_json_text(list[0]),
            R"({"location": "cast://10.0.0.7:8009", "name": "Zed", "ip": "10.0.0.7", )"
            R"("model": "Chromecast", "video": true, "kind": "Cast"})");
  EXPECT_EQ(
      to_json_text(list[2]),
      R"({"location": "http://a/2.xml", "name": "Bedroom", "ip": "10.0.0.9", "kind": "DLNA", )"
      R"("video": true})");
}

TEST(Registry, SortIsStableForEqualNames) {
  FakeNetwork net;
  net.casts = {cast_record("10.0.0.2", "TV"), cast_record("10.0.0.1", "TV")};
  DeviceRegistry registry(net.deps());
  Json list = registry.list_devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["ip"], "10.0.0.2");
  EXPECT_EQ(list[1]["ip"], "10.0.0.1");
}

TEST(Registry, FailedSsdpSearchLeavesCastRecords) {
  FakeNetwork net;
  net.ssdp_fails = true;
  net.casts = {cast_record("10.0.0.8", "kitchen")};
  DeviceRegistry registry(net.deps());
  EXPECT_EQ(registry.list_devices().size(), 1u);
}

TEST(Registry, OneObjectForConcurrentRequestsOfANewLocation) {
  FakeNetwork net;
  net.names = {{"http://a/1.xml", "TV"}};
  DeviceRegistry registry(net.deps());
  std::shared_ptr<Device> first, second;
  std::thread t1([&] { first = registry.pick_tv(Json("http://a/1.xml")); });
  std::thread t2([&] { second = registry.pick_tv(Json("http://a/1.xml")); });
  t1.join();
  t2.join();
  // Both requests must end with the same object from a single make_dlna call, whichever thread
  // came first.
  EXPECT_EQ(first, second);
  EXPECT_EQ(net.fetches, 1);
}

TEST(Registry, FailedSelectionRemovesTheEntryAndHidesTheCause) {
  FakeNetwork net;
  DeviceRegistry registry(net.deps());
  try {
    registry.pick_tv(Json("http://a/unsupported.xml"));
    // Reached only if pick_tv returns; FAIL() then leaves the test. A try block is used because
    // both the message and the code are checked.
    FAIL();
  } catch (const CodedError& e) {
    EXPECT_STREQ(e.what(), "cannot reach the selected TV (is it on and in the same network?)");
    // The factory threw device_unsupported with its own text; the caller gets neither.
    EXPECT_EQ(test::code_text(e), "device_unreachable");
  }
  EXPECT_TRUE(registry.cached_devices().empty());
  // It works once the device does, with a new object made for it.
  net.names["http://a/unsupported.xml"] = "TV";
  EXPECT_EQ(registry.pick_tv(Json("http://a/unsupported.xml"))->name(), "TV");
  // The failed attempt counts as the first fetch. A second one shows that the failure was not
  // remembered.
  EXPECT_EQ(net.fetches, 2);
}

TEST(Registry, CachedObjectIsReusedWithoutTraffic) {
  FakeNetwork net;
  net.names = {{"http://a/1.xml", "TV"}};
  DeviceRegistry registry(net.deps());
  auto a = registry.pick_tv(Json("http://a/1.xml"));
  auto b = registry.pick_tv(Json("http://a/1.xml"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(net.fetches, 1);
}

TEST(Registry, RenamedCastReceiverKeepsItsFirstName) {
  FakeNetwork net;
  net.casts = {cast_record("10.0.0.7", "Old name")};
  DeviceRegistry registry(net.deps());
  // This call brings the old name into the registry, so it must run before the record is renamed.
  registry.list_devices();
  net.casts = {cast_record("10.0.0.7", "New name")};
  Json list = registry.list_devices();
  EXPECT_EQ(list[0]["name"], "New name");  // records show the search's name
  EXPECT_EQ(registry.pick_tv(Json("cast://10.0.0.7:8009"))->name(), "Old name");
}

TEST(Registry, AutomaticSelection) {
  FakeNetwork net;
  DeviceRegistry registry(net.deps());
  // With no location given the choice is automatic, and an empty network is then reported as
  // no_device, not as an unreachable device.
  for (const Json& none : {Json(), Json(""), Json(nullptr)}) {
    try {
      registry.pick_tv(none);
      FAIL();
    } catch (const CodedError& e) {
      EXPECT_STREQ(e.what(), "no TV / DLNA renderer found in this network");
      EXPECT_EQ(test::code_text(e), "no_device");
    }
  }
  // The same registry is used on purpose: the failed choices above must not stop it from finding
  // devices that appear later.
  net.renderers = {"http://a/1.xml"};
  net.names = {{"http://a/1.xml", "A renderer"}};
  net.casts = {cast_record("10.0.0.7", "z cast")};
  // By name alone "A renderer" would win over "z cast"; Cast wins because kind is compared first.
  EXPECT_EQ(registry.pick_tv(Json())->kind(), DeviceKind::cast);
}

// The automatic choice skips audio-only receivers; `video` null (unknown)
// counts as a possible TV. Records are listed Cast first, then by name.
TEST(Registry, AutomaticSelectionPrefersVideoDevices) {
  auto speaker = [](const std::string& ip, const std::string& name) {
    CastRecord r = cast_record(ip, name);
    r.video = false;
    return r;
  };
  auto unknown = [](const std::string& ip, const std::string& name) {
    CastRecord r = cast_record(ip, name);
    r.video = std::nullopt;
    return r;
  };
  struct Case {
    const char* what;
    std::vector<CastRecord> casts;
    bool with_renderer;
    std::string expected;  // location
  };
  // In the first three cases the speaker heads the list, so simply taking the first record would
  // give the wrong location. In the last no device has video, and the first record is taken after
  // all.
  const std::vector<Case> cases = {
      {"speaker listed before a TV",
       {speaker("10.0.0.1", "a speaker"), cast_record("10.0.0.2", "b tv")},
       false,
       "cast://10.0.0.2:8009"},
      {"speaker before a DLNA renderer",
       {speaker("10.0.0.1", "a speaker")},
       true,
       "http://a/1.xml"},
      {"unknown capability counts",
       {speaker("10.0.0.1", "a"), unknown("10.0.0.3", "b")},
       false,
       "cast://10.0.0.3:8009"},
      {"only speakers: the first",
       {speaker("10.0.0.1", "a"), speaker("10.0.0.2", "b")},
       false,
       "cast://10.0.0.1:8009"},
  };
  for (const auto& c : cases) {
    FakeNetwork net;
    net.casts = c.casts;
    if (c.with_renderer) {
      net.renderers = {"http://a/1.xml"};
      net.names = {{"http://a/1.xml", "A renderer"}};
    }
    DeviceRegistry registry(net.deps());
    EXPECT_EQ(registry.pick_tv(Json())->location(), c.expected) << c.what;
  }
}

TEST(Registry, UnknownCastLocationMakesAnObjectNamedByItsHost) {
  FakeNetwork net;
  DeviceRegistry registry(net.deps());
  // No search has listed this address. The object is made from the location alone and is kept like
  // any other.
  auto tv = registry.pick_tv(Json("cast://10.0.0.99:8009"));
  EXPECT_EQ(tv->kind(), DeviceKind::cast);
  EXPECT_EQ(registry.cached_devices().size(), 1u);
}

TEST(Registry, LocationThatIsNotTextIsABadRequest) {
  FakeNetwork net;
  DeviceRegistry registry(net.deps());
  // A number, an array, an object and a boolean are refused as bad requests; they are not treated
  // as a missing location, which would start the automatic choice.
  for (const Json& bad : {Json(5), Json::array(), Json{{"a", 1}}, Json(true)}) {
    try {
      registry.pick_tv(bad);
      FAIL();
    } catch (const CodedError& e) {
      EXPECT_EQ(test::code_text(e), "bad_request");
    }
  }
}

}  // namespace
}  // namespace lumeway
