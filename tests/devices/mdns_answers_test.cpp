/*
 * Passes DNS datagrams, recorded or built with DnsBuilder, to a collector and checks the Cast
 * receivers it lists. A PTR record names a receiver, SRV gives its port and host name, A the
 * address of that host, and TXT the name, model and abilities. The sender's address and port 8009
 * fill in when SRV is missing. The collector keeps its records between datagrams, so several tests
 * depend on the order in which these are added. The last test covers the decoding of the "ca"
 * entry by itself.
 */
#include "devices/mdns_answers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dns_builder.h"

namespace lumeway {
namespace {

using testing_dns::Bytes;
using testing_dns::DnsBuilder;
using testing_dns::read_fixture;

constexpr const char* SERVICE = "_googlecast._tcp.local";
// The part before "._googlecast" is the name expected where TXT gives none.
constexpr const char* TV = "Living-Room-TV-1a2b._googlecast._tcp.local";

// Orders by location so that a comparison does not depend on the order of the list. It works on
// its own copy, and the locations should differ for the result to be definite.
std::vector<CastRecord> sorted(std::vector<CastRecord> records) {
  std::sort(records.begin(), records.end(),
            [](const CastRecord& a, const CastRecord& b) { return a.location < b.location; });
  return records;
}

TEST(MdnsAnswersTest, ListsRealZeroconfAnswers) {
  MdnsAnswers one;
  ASSERT_TRUE(one.add_datagram(read_fixture("zeroconf_one_receiver.bin"), "10.77.10.3"));
  EXPECT_EQ(one.cast_records(),
            (std::vector<CastRecord>{{"cast://10.77.10.3:8009", "Living Room TV", "10.77.10.3",
                                      "Chromecast Ultra", true}}));

  MdnsAnswers two;
  ASSERT_TRUE(two.add_datagram(read_fixture("zeroconf_two_receivers.bin"), "10.77.10.3"));
  EXPECT_EQ(
      sorted(two.cast_records()),
      (std::vector<CastRecord>{
          {"cast://10.77.10.3:8009", "K\u00fcche", "10.77.10.3", "Google Nest Mini", false},
          // No "fn": the instance name before "._googlecast".
          {"cast://10.77.10.3:8010", "Office-Display-19b0", "10.77.10.3", "Google Nest Hub", true},
      }));
}

// One PTR answer with SRV, TXT and A as additional records, four in all. The A record must stay
// last, because the test for malformed datagrams cuts the final byte to damage it.
Bytes full_answer(const char* instance, const std::vector<std::string>& txt,
                  std::uint8_t last_octet = 20) {
  return DnsBuilder()
      .header(0, 1, 0, 3)
      .ptr(SERVICE, instance)
      .srv(instance, 8010, "tv-1a2b.local")
      .txt(instance, txt)
      .a("tv-1a2b.local", {192, 168, 1, last_octet})
      .bytes();
}

TEST(MdnsAnswersTest, AFullAnswerGivesTheSrvTargetAddressAndPort) {
  MdnsAnswers answers;
  // The sender differs from the A record (99 against 20) and the port from 8009, so the expected
  // location can come from the records alone. 4101 is odd, which means video.
  answers.add_datagram(full_answer(TV, {"fn=Living Room", "md=Chromecast", "ca=4101"}),
                       "192.168.1.99");
  EXPECT_EQ(answers.cast_records(),
            (std::vector<CastRecord>{
                {"cast://192.168.1.20:8010", "Living Room", "192.168.1.20", "Chromecast", true}}));
}

TEST(MdnsAnswersTest, APtrAloneGivesPort8009AndTheSenderAddress) {
  MdnsAnswers answers;
  // TTL 0 counts like any other.
  answers.add_datagram(DnsBuilder().header(0, 1).ptr(SERVICE, TV, 0).bytes(), "192.168.1.7");
  // Without TXT the model is empty and video is unknown, which is not the same as false.
  EXPECT_EQ(answers.cast_records(),
            (std::vector<CastRecord>{{"cast://192.168.1.7:8009", "Living-Room-TV-1a2b",
                                      "192.168.1.7", "", std::nullopt}}));
}

TEST(MdnsAnswersTest, NameFromFnOrTheInstanceName) {
  struct Case {
    const char* instance;
    std::vector<std::string> txt;
    const char* name;
  };
  // An empty "fn" counts as none, and the key is compared with letter case.
  std::vector<Case> cases = {
      {TV, {"fn=Den"}, "Den"},
      {TV, {"fn="}, "Living-Room-TV-1a2b"},
      {TV, {"FN=Capital key does not count"}, "Living-Room-TV-1a2b"},
      // Only the first "._googlecast" counts, compared with letter case.
      {"A._googlecast.B._googlecast._tcp.local", {}, "A"},
  };
  for (const auto& c : cases) {
    MdnsAnswers answers;
    answers.add_datagram(full_answer(c.instance, c.txt), "192.168.1.99");
    auto found = answers.cast_records();
    ASSERT_EQ(found.size(), 1u) << c.name;
    EXPECT_EQ(found[0].name, c.name);
  }
  // The PTR owner in capitals still names an instance; one without
  // "._googlecast" in this case keeps its whole name.
  MdnsAnswers upper;
  // The owner is matched without regard to case, but the search for "._googlecast" in the target
  // is not, so nothing is cut off.
  upper.add_datagram(
      DnsBuilder().header(0, 1).ptr("_GoogleCast._TCP.Local", "Den._GOOGLECAST._TCP.LOCAL").bytes(),
      "192.168.1.8");
  ASSERT_EQ(upper.cast_records().size(), 1u);
  EXPECT_EQ(upper.cast_records()[0].name, "Den._GOOGLECAST._TCP.LOCAL");
}

TEST(MdnsAnswersTest, SrvAndTxtOwnersMustMatchTheInstanceExactly) {
  MdnsAnswers answers;
  // Differs from TV in letter case alone. The SRV and TXT records therefore belong to another
  // instance: port and address fall back to 8009 and the sender, and "ca=1" does not set video.
  std::string other_case = "living-room-tv-1a2b._googlecast._tcp.local";
  answers.add_datagram(DnsBuilder()
                           .header(0, 1, 0, 3)
                           .ptr(SERVICE, TV)
                           .srv(other_case, 8010, "tv.local")
                           .txt(other_case, {"fn=Wrong", "ca=1"})
                           .a("tv.local", {10, 0, 0, 5})
                           .bytes(),
                       "10.0.0.9");
  EXPECT_EQ(answers.cast_records(),
            (std::vector<CastRecord>{
                {"cast://10.0.0.9:8009", "Living-Room-TV-1a2b", "10.0.0.9", "", std::nullopt}}));
}

// The three answers differ just in the A record, 20, 21 and 22, so the address shows which was
// kept.
TEST(MdnsAnswersTest, RepeatedAnswersListOnceAndTheLastAddressWins) {
  MdnsAnswers answers;
  answers.add_datagram(full_answer(TV, {"fn=Den"}, 20), "192.168.1.99");
  answers.add_datagram(full_answer(TV, {"fn=Den"}, 21), "192.168.1.99");
  answers.add_datagram(full_answer(TV, {"fn=Den"}, 22), "192.168.1.99");
  auto found = answers.cast_records();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].ip, "192.168.1.22");
}

// The reverse of the address rule: a later SRV or TXT for the same instance does not replace the
// first. Had the second SRV been used, the port would be 9000.
TEST(MdnsAnswersTest, FirstSrvAndTxtWin) {
  MdnsAnswers answers;
  answers.add_datagram(DnsBuilder()
                           .header(0, 1, 0, 5)
                           .ptr(SERVICE, TV)
                           .srv(TV, 8010, "first.local")
                           .srv(TV, 9000, "second.local")
                           .txt(TV, {"fn=First"})
                           .txt(TV, {"fn=Second"})
                           .a("first.local", {10, 0, 0, 1})
                           .bytes(),
                       "10.0.0.9");
  EXPECT_EQ(
      answers.cast_records(),
      (std::vector<CastRecord>{{"cast://10.0.0.1:8010", "First", "10.0.0.1", "", std::nullopt}}));
}

TEST(MdnsAnswersTest, SendersBookkeeping) {
  MdnsAnswers answers;
  answers.add_datagram(DnsBuilder().header(0, 1).ptr(SERVICE, TV).bytes(), "10.0.0.1");
  // Any PTR owner enters senders; a later datagram replaces the address; an
  // empty target does not enter.
  answers.add_datagram(DnsBuilder()
                           .header(0, 3)
                           .ptr("_services._dns-sd._udp.local", "other.local")
                           .ptr(SERVICE, TV)
                           .ptr(SERVICE, "")
                           .bytes(),
                       "10.0.0.2");
  EXPECT_EQ(answers.senders(),
            (std::map<std::string, std::string>{{"other.local", "10.0.0.2"}, {TV, "10.0.0.2"}}));
  // One record from the first datagram and three from the second: the PTR with the empty target is
  // stored although it has no sender entry.
  EXPECT_EQ(answers.records().size(), 4u);
  // The empty instance has no address and is skipped.
  EXPECT_EQ(answers.cast_records(),
            (std::vector<CastRecord>{
                {"cast://10.0.0.2:8009", "Living-Room-TV-1a2b", "10.0.0.2", "", std::nullopt}}));
}

TEST(MdnsAnswersTest, AMalformedDatagramIsDroppedWhole) {
  MdnsAnswers answers;
  // Valid PTR, SRV and TXT, then an A record cut short.
  Bytes truncated = full_answer(TV, {"fn=Den"});
  // Takes the last address byte while RDLENGTH still says 4, so parsing fails after three good
  // records.
  truncated.pop_back();
  EXPECT_FALSE(answers.add_datagram(truncated, "10.0.0.1"));
  // The name at offset 12 points to offset 12, that is, to itself.
  Bytes looping = DnsBuilder().header(0, 1).pointer(12).bytes();
  EXPECT_FALSE(answers.add_datagram(looping, "10.0.0.1"));
  // The good records before the damage must not be kept either, or a receiver would be listed from
  // half an answer.
  EXPECT_TRUE(answers.records().empty());
  EXPECT_TRUE(answers.senders().empty());
  EXPECT_TRUE(answers.cast_records().empty());
  // The search goes on with the next datagram.
  EXPECT_TRUE(answers.add_datagram(full_answer(TV, {"fn=Den"}), "10.0.0.1"));
  EXPECT_EQ(answers.cast_records().size(), 1u);
}

TEST(MdnsAnswersTest, RecordsPerSearchAreBounded) {
  MdnsAnswers answers;
  Bytes datagram = full_answer(TV, {"fn=Den"});  // four records
  std::size_t taken = 0;
  while (answers.add_datagram(datagram, "10.0.0.1")) ++taken;
  // The loop ends when a datagram is refused. With four records each, this check and the next hold
  // together just when MAX_SEARCH_RECORDS is a multiple of 4.
  EXPECT_EQ(taken, MAX_SEARCH_RECORDS / 4);
  EXPECT_EQ(answers.records().size(), MAX_SEARCH_RECORDS);
  // The repeated records all describe one instance, so filling the limit still lists one receiver.
  EXPECT_EQ(answers.cast_records().size(), 1u);
}

TEST(CastHasVideoTest, ReadsBitZeroOfCa) {
  struct Case {
    std::optional<std::string> ca;
    std::optional<bool> video;
  };
  // Odd numbers mean video: 201221 does, 199172 does not. Space around the number and one sign are
  // accepted; anything else gives no answer rather than false. The 27-digit case does not fit a
  // 64-bit integer and must still be judged by whether it is odd.
  std::vector<Case> cases = {
      {"201221", true},
      {"199172", false},
      {"0", false},
      {" 5 ", true},
      {"\t7\n", true},
      {"+4", false},
      {"-3", true},
      {"123456789012345678901234567", true},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"0x1", std::nullopt},
      {"1.0", std::nullopt},
      {"abc", std::nullopt},
      {"+", std::nullopt},
      {"1 2", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& c : cases) {
    DnsTxt txt = {{"fn", "x"}};
    // The entry is left out for nullopt, which keeps a missing "ca" apart from an empty one.
    if (c.ca) txt["ca"] = *c.ca;
    EXPECT_EQ(cast_has_video(txt), c.video) << (c.ca ? *c.ca : "(none)");
  }
  EXPECT_EQ(cast_has_video({{"CA", "1"}}), std::nullopt);
}

}  // namespace
}  // namespace lumeway
