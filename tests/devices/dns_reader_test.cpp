#include "devices/dns_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns_builder.h"

namespace lumeway {
namespace {

using testing_dns::Bytes;
using testing_dns::DnsBuilder;
using testing_dns::read_fixture;

constexpr const char* INSTANCE = "Chromecast-Ultra-4f1c2a._googlecast._tcp.local";

TEST(DnsReaderTest, ReadsARealZeroconfAnswer) {
  // python3-zeroconf's unicast answer to our query: the question echoed, the
  // PTR as answer, then TXT, SRV, A and NSEC as additional records, with
  // compression pointers throughout.
  Bytes data = read_fixture("zeroconf_one_receiver.bin");
  ASSERT_EQ(data.size(), 314u);
  DnsTxt txt = {{"id", "4f1c2a9e0d7b4c1f8a3e6b5d2c1f0e9a"},
                {"cd", "0A1B2C3D4E5F"},
                {"rm", ""},
                {"ve", "05"},
                {"md", "Chromecast Ultra"},
                {"ic", "/setup/icon.png"},
                {"fn", "Living Room TV"},
                {"ca", "201221"},
                {"st", "0"},
                {"bs", "FA8FCA3B5C1D"},
                {"nf", "1"},
                {"rs", ""}};
  std::vector<DnsRecord> expected = {
      {"_googlecast._tcp.local", DNS_TYPE_PTR, DnsPtr{INSTANCE}},
      {INSTANCE, DNS_TYPE_TXT, txt},
      {INSTANCE, DNS_TYPE_SRV, DnsSrv{8009, "4f1c2a.local"}},
      {"4f1c2a.local", DNS_TYPE_A, DnsA{"10.77.10.3"}},
      {"4f1c2a.local", 47, std::monostate{}},
  };
  EXPECT_EQ(dns_records(data), expected);
}

TEST(DnsReaderTest, ReadsARealAnswerWithTwoReceiversAndUtf8) {
  Bytes data = read_fixture("zeroconf_two_receivers.bin");
  auto records = dns_records(data);
  ASSERT_EQ(records.size(), 10u);
  EXPECT_EQ(records[0], (DnsRecord{"_googlecast._tcp.local", DNS_TYPE_PTR,
                                   DnsPtr{"Office-Display-19b0._googlecast._tcp.local"}}));
  EXPECT_EQ(records[5], (DnsRecord{"Office-Display-19b0._googlecast._tcp.local", DNS_TYPE_SRV,
                                   DnsSrv{8010, "19b0.local"}}));
  const auto& txt = std::get<DnsTxt>(records[7].value);
  EXPECT_EQ(txt.at("fn"), "K\u00fcche");
  EXPECT_EQ(txt.at("md"), "Google Nest Mini");
}

struct NameCase {
  const char* what;
  Bytes data;
  std::size_t off;
  std::string name;
  std::size_t end;
};

TEST(DnsReaderTest, ReadsNames) {
  std::vector<NameCase> cases = {
      {"plain labels", DnsBuilder().name("a.bc").bytes(), 0, "a.bc", 6},
      {"root", DnsBuilder().u8(0).bytes(), 0, "", 1},
      {"end after the first pointer",
       DnsBuilder().name("local").label("x").pointer(0).u8(0xEE).bytes(), 7, "x.local", 11},
      {"forward pointer", DnsBuilder().pointer(2).name("fw").bytes(), 0, "fw", 2},
      {"pointer chain", DnsBuilder().name("c").label("b").pointer(0).label("a").pointer(3).bytes(),
       7, "a.b.c", 11},
      {"dot inside a label", DnsBuilder().label("a.b").u8(0).bytes(), 0, "a.b", 5},
      {"length with top bits 01", DnsBuilder().label(std::string(64, 'x')).u8(0).bytes(), 0,
       std::string(64, 'x'), 66},
      {"length with top bits 10", DnsBuilder().label(std::string(191, 'y')).u8(0).bytes(), 0,
       std::string(191, 'y'), 193},
      {"invalid UTF-8 replaced", DnsBuilder().label("K\xFC\xC3").label("ok").u8(0).bytes(), 0,
       "K\xEF\xBF\xBD\xEF\xBF\xBD.ok", 8},
  };
  for (const auto& c : cases) {
    auto [name, end] = dns_name(c.data, c.off);
    EXPECT_EQ(name, c.name) << c.what;
    EXPECT_EQ(end, c.end) << c.what;
  }
}

TEST(DnsReaderTest, ReadsEveryKindOfRecordAndSkipsWhatItDoesNotUse) {
  DnsBuilder b;
  b.header(1, 2, 1, 3, /*flags=*/0x1234).question("_googlecast._tcp.local");  // name at 12
  // An A record whose data is longer than four bytes; the next record starts
  // after all of it. Class with the cache-flush bit, TTL 0.
  b.name("h.local").fixed(DNS_TYPE_A, 6, 0, 0x8001).u8(10).u8(1).u8(2).u8(3).u16(0xFFFF);
  // PTR with a compressed target.
  b.pointer(12).fixed(DNS_TYPE_PTR, 4).label("x").pointer(12);
  // SRV whose target points back to "h.local" (at 40); priority and weight skipped.
  b.label("x").pointer(12).fixed(DNS_TYPE_SRV, 8).u16(7).u16(9).u16(8010).pointer(40);
  b.name("x").fixed(DNS_TYPE_TXT, 0);       // RDLENGTH 0: no strings
  b.name("u").fixed(0x00FF, 3).raw("abc");  // another type: no value
  b.name("t").fixed(DNS_TYPE_TXT, 27);
  b.label("a=1").label("b=x=y").u8(0).label("flag").label("A=2").label("a=3").label("k=");
  std::vector<DnsRecord> expected = {
      {"h.local", DNS_TYPE_A, DnsA{"10.1.2.3"}},
      {"_googlecast._tcp.local", DNS_TYPE_PTR, DnsPtr{"x._googlecast._tcp.local"}},
      {"x._googlecast._tcp.local", DNS_TYPE_SRV, DnsSrv{8010, "h.local"}},
      {"x", DNS_TYPE_TXT, DnsTxt{}},
      {"u", 0x00FF, std::monostate{}},
      {"t", DNS_TYPE_TXT, DnsTxt{{"a", "3"}, {"b", "x=y"}, {"A", "2"}, {"k", ""}}},
  };
  EXPECT_EQ(dns_records(b.bytes()), expected);
}

TEST(DnsReaderTest, SkippingPastTheEndIsNotAReadButReadingIs) {
  // A TXT string that claims more than the message holds is cut at its end.
  auto cut_txt = DnsBuilder().header(0, 1).name("t").fixed(DNS_TYPE_TXT, 21).u8(20).raw("fn=ab");
  EXPECT_EQ(dns_records(cut_txt.bytes()),
            (std::vector<DnsRecord>{{"t", DNS_TYPE_TXT, DnsTxt{{"fn", "ab"}}}}));
  // A length byte as the very last byte: an empty cut string, ignored.
  auto last_length = DnsBuilder().header(0, 1).name("t").fixed(DNS_TYPE_TXT, 9).u8(8);
  EXPECT_EQ(dns_records(last_length.bytes()),
            (std::vector<DnsRecord>{{"t", DNS_TYPE_TXT, DnsTxt{}}}));
  // The last record's data runs past the end.
  auto long_data = DnsBuilder().header(0, 1).name("u").fixed(99, 500).raw("ab");
  EXPECT_EQ(dns_records(long_data.bytes()).size(), 1u);
  // A question whose type and class are missing, and nothing after it.
  EXPECT_TRUE(dns_records(DnsBuilder().header(1, 0).name("q").bytes()).empty());
  // But a record after a skip past the end must be read, and cannot be.
  auto skip_then_read = DnsBuilder().header(0, 2).name("u").fixed(99, 500).raw("ab");
  EXPECT_THROW(dns_records(skip_then_read.bytes()), DnsFormatError);
}

TEST(DnsReaderTest, NameLimits) {
  // 3 x (1 + 63) + (1 + 61) + 1 = 255 octets: the longest name there is.
  std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                        std::string(63, 'c') + "." + std::string(61, 'd');
  EXPECT_EQ(dns_name(DnsBuilder().name(longest).bytes(), 0).first, longest);
  EXPECT_THROW(dns_name(DnsBuilder().name(longest + "d").bytes(), 0), DnsFormatError);
  // MAX_NAME_POINTERS pointers in a row still make a name; one more does not.
  DnsBuilder chain;
  chain.u8(0);
  for (int i = 0; i < MAX_NAME_POINTERS; ++i)
    chain.pointer(static_cast<std::uint16_t>(i == 0 ? 0 : 2 * i - 1));
  EXPECT_EQ(dns_name(chain.bytes(), chain.size() - 2).first, "");
  chain.pointer(static_cast<std::uint16_t>(chain.size() - 2));
  EXPECT_THROW(dns_name(chain.bytes(), chain.size() - 2), DnsFormatError);
}

// One answer whose owner is a pointer to a chain of three 100-byte labels:
// 304 octets, while only two pointers are followed.
Bytes answer_with_long_owner() {
  DnsBuilder b;
  b.header(0, 1).pointer(229).fixed(99, 0);     // record at 12..23
  b.label(std::string(100, 'n')).u8(0);         // at 24
  b.label(std::string(100, 'm')).pointer(24);   // at 126
  b.label(std::string(100, 'o')).pointer(126);  // at 229
  return b.bytes();
}

TEST(DnsReaderTest, RefusesMalformedMessages) {
  std::vector<std::pair<const char*, Bytes>> cases = {
      {"short header", Bytes(11, 0)},
      {"pointer to itself", DnsBuilder().header(0, 1).pointer(12).bytes()},
      {"two pointers in a loop",
       DnsBuilder().header(0, 1).label("a").pointer(16).label("b").pointer(12).bytes()},
      {"pointer out of bounds", DnsBuilder().header(0, 1).pointer(0x3FFF).bytes()},
      {"pointer cut after its first byte", DnsBuilder().header(0, 1).u8(0xC0).bytes()},
      {"label text cut", DnsBuilder().header(0, 1).u8(5).raw("abc").bytes()},
      {"name without its zero byte", DnsBuilder().header(0, 1).label("abc").bytes()},
      {"question name cut", DnsBuilder().header(1, 0).label("abc").bytes()},
      {"record header cut", DnsBuilder().header(0, 1).name("a").u16(1).u16(1).u32(0).bytes()},
      {"truncated A record", DnsBuilder()
                                 .header(0, 2)
                                 .ptr("_googlecast._tcp.local", "x._googlecast._tcp.local")
                                 .name("x.local")
                                 .fixed(1, 4)
                                 .u8(10)
                                 .u8(0)
                                 .u8(0)
                                 .bytes()},
      {"SRV port cut",
       DnsBuilder().header(0, 1).name("s").fixed(33, 6).u16(0).u16(0).u8(0x1F).bytes()},
      {"SRV target missing",
       DnsBuilder().header(0, 1).name("s").fixed(33, 6).u16(0).u16(0).u16(8009).bytes()},
      {"PTR target missing", DnsBuilder().header(0, 1).name("p").fixed(12, 2).bytes()},
      {"TXT length byte past the end",
       DnsBuilder().header(0, 1).name("t").fixed(16, 10).label("a=1").bytes()},
      {"more records than present", DnsBuilder().header(0, 2).a("h.local", {10, 0, 0, 1}).bytes()},
      {"name longer than 255 octets", answer_with_long_owner()},
  };
  for (const auto& [what, data] : cases) {
    EXPECT_THROW(dns_records(data), DnsFormatError) << what;
  }
}

}  // namespace
}  // namespace lumeway
