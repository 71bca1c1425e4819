// The Cast message format, byte for byte.
#include "renderers/cast_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "renderers/cast_inbox.h"

namespace lumeway {
namespace {

using namespace std::string_literals;

// Pins down the Cast wire code from the bottom up: varints, encoded messages, decoding, JSON
// payloads, text repair, frame splitting and the inbox. Most expected bytes are written out by
// hand, so an encoder and a decoder that share one mistake still fail; the round trips only add to
// that. hex() makes a failed comparison show which byte differs, and field() builds messages in
// orders and shapes the encoder does not write. The tests share no state and can run in any order.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A length-delimited field written out by hand (only short values).
std::string field(unsigned char key, const std::string& value) {
  // The length goes out as one raw byte, which is a valid varint only up to 127; a longer value
  // would set the continuation bit and garble the message. The key is the field number shifted
  // left by 3, plus wire type 2: field 2 gives 0x12.
  return std::string(1, static_cast<char>(key)) + static_cast<char>(value.size()) + value;
}

TEST(CastVarint, EncodesTheListedValues) {
  struct Case {
    std::uint64_t n;
    std::string bytes;
  };
  // Seven bits go in each byte, lowest first, with the top bit set on all but the last. 300 has
  // low bits 0x2c, written as ac, and 300 >> 7 leaves 02. The largest 64-bit value needs ten
  // bytes.
  for (const Case& c : std::vector<Case>{
           {0, "00"},
           {127, "7f"},
           {128, "80 01"},
           {300, "ac 02"},
           {UINT64_MAX, "ff ff ff ff ff ff ff ff ff 01"},
       }) {
    EXPECT_EQ(hex(encode_varint(c.n)), c.bytes) << c.n;
    VarintRead back = read_varint(encode_varint(c.n), 0);
    EXPECT_EQ(back.value, c.n);
    EXPECT_EQ(back.next, encode_varint(c.n).size());
  }
}

TEST(CastVarint, ReadsFromAnOffsetAndRefusesBadInput) {
  // next is a position in the whole input, not a length: the read starts at 1, takes ac 02 and
  // stops at 3, leaving the last byte alone.
  VarintRead r = read_varint("\x55\xac\x02\x01"s, 1);
  EXPECT_EQ(r.value, 300u);
  EXPECT_EQ(r.next, 3u);

  EXPECT_THROW(read_varint(""s, 0), CastDecodeError);
  EXPECT_THROW(read_varint("\x80\x80"s, 0), CastDecodeError);  // runs past the end
  // Eleven bytes, and ten whose last carries more than bit 63: beyond 64 bits.
  EXPECT_THROW(read_varint(std::string(10, '\x80') + "\x01"s, 0), CastDecodeError);
  // Nine bytes carry 63 bits, so the tenth has room for bit 63 alone: 01 is its largest value, and
  // 02 would be bit 64.
  EXPECT_THROW(read_varint(std::string(9, '\xff') + "\x02"s, 0), CastDecodeError);
}

TEST(CastEncode, FirstFrameOnANewConnectionIsExactly93Bytes) {
  // The s suffix keeps the NUL bytes, which a plain literal converted to a string would end at.
  // The length 0x59 is 89 and leaves out its own four bytes: 2 + 10 + 12 + 42 + 2 + 21 for the six
  // fields.
  std::string expected = "\x00\x00\x00\x59"s + "\x08\x00"s +
                         "\x12\x08"
                         "sender-0"s +
                         "\x1a\x0a"
                         "receiver-0"s +
                         "\x22\x28"
                         "urn:x-cast:com.google.cast.tp.connection"s +
                         "\x28\x00"s +
                         "\x32\x13"
                         R"({"type": "CONNECT"})"s;
  ASSERT_EQ(expected.size(), 93u);
  std::string frame = cast_frame_bytes(
      cast_encode(CAST_SENDER_ID, CAST_RECEIVER_ID, NS_CONN, Json{{"type", "CONNECT"}}));
  EXPECT_EQ(hex(frame), hex(expected));
}

TEST(CastEncode, HeartbeatPingIs89Bytes) {
  std::string frame = cast_frame_bytes(
      cast_encode(CAST_SENDER_ID, CAST_RECEIVER_ID, NS_HEART, Json{{"type", "PING"}}));
  EXPECT_EQ(frame.size(), 89u);
  EXPECT_EQ(hex(frame.substr(0, 4)), "00 00 00 55");
  // The last 18 bytes are the payload field: key, length 0x10 and 16 characters of JSON, including
  // the space after the colon.
  EXPECT_EQ(frame.substr(frame.size() - 18),
            "\x32\x10"
            R"({"type": "PING"})"s);
}

TEST(CastEncode, LongPayloadGetsTwoByteLengthAndJsonTextForm) {
  Json payload{{"type", "LOAD"}, {"title", std::string(120, 'x') + "\xc3\xa9"}};
  std::string text = R"({"type": "LOAD", "title": ")" + std::string(120, 'x') + R"(\u00e9"})";
  ASSERT_GE(text.size(), 128u);
  std::string encoded = cast_encode("sender-0", "web-1", NS_MEDIA, payload);
  std::string tail = "\x32"s + encode_varint(text.size()) + text;
  EXPECT_EQ(encode_varint(text.size()).size(), 2u);
  EXPECT_EQ(encoded.substr(encoded.size() - tail.size()), tail);
  EXPECT_EQ(hex(pb_string(6, "ab")), "32 02 61 62");
}

TEST(CastDecode, Table) {
  const std::string src = field(0x12, "Tr@n$p0rt-0");
  const std::string dst = field(0x1a, "sender-0");
  const std::string ns = field(0x22, NS_MEDIA);
  const std::string payload = field(0x32, R"({"type":"PING"})");
  struct Case {
    const char* what;
    std::string bytes;
    CastFields want;
  };
  const CastFields all{"Tr@n$p0rt-0", "sender-0", NS_MEDIA, R"({"type":"PING"})"};
  // Literals are split after some hex escapes because an escape swallows every hex digit that
  // follows: "\x0d" joined to "1234" would be read as one number. Unknown fields must be skipped
  // by their exact size, 8 bytes for wire type 1 and 4 for type 5, or the fields after them are
  // misread. Unreadable wire types and short values end the message quietly and keep what was read
  // before.
  const std::vector<Case> cases{
      {"sender's order", "\x08\x00"s + src + dst + ns + "\x28\x00"s + payload, all},
      {"reversed order", payload + ns + dst + src, all},
      {"unknown length-delimited field, wire types 1 and 5",
       field(0x3a, "\x01\x02") + src +
           "\x09"
           "12345678"s +
           dst +
           "\x0d"
           "1234"s +
           ns + "\x38\x96\x01"s + payload,
       all},
      {"wire type 3 stops, earlier fields stay",
       src + dst + "\x0b"s + ns + payload,
       {"Tr@n$p0rt-0", "sender-0", "", ""}},
      {"wire type 7 stops too", src + "\x0f"s + dst, {"Tr@n$p0rt-0", "", "", ""}},
      {"repeated namespace keeps the last",
       ns + field(0x22, "first") + field(0x22, "last"),
       {"", "", "last", ""}},
      {"absent fields are empty", "\x08\x00"s, {"", "", "", ""}},
      {"empty message", "", {"", "", "", ""}},
      {"invalid UTF-8 becomes U+FFFD",
       field(0x12,
             "a\xff"
             "b\xe2\x82") +
           field(0x1a, "\xc3\xa9"),
       {"a\xef\xbf\xbd"
        "b\xef\xbf\xbd",
        "\xc3\xa9", "", ""}},
      {"value cut at the end of the data",
       "\x32\x10"
       "abc"s,
       {"", "", "", "abc"}},
      {"fixed64 past the end ends the message", src + "\x09\x01"s, {"Tr@n$p0rt-0", "", "", ""}},
      {"text field given as varint, then as text", "\x10\x05"s + src, {"Tr@n$p0rt-0", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CastFields got = cast_decode(c.bytes);
    EXPECT_EQ(got.src, c.want.src);
    EXPECT_EQ(got.dst, c.want.dst);
    EXPECT_EQ(got.ns, c.want.ns);
    EXPECT_EQ(got.payload, c.want.payload);
  }
}

TEST(CastDecode, RefusesWhatCannotBeRead) {
  // Unlike a value cut short, a key or length that cannot be read throws. A text field left as a
  // varint throws too, though the table above accepts one that a later text value replaces.
  for (const std::string& bytes : {
           "\x12\x08sender-0\x80"s,                      // key varint runs past the end
           "\x12"s,                                      // length missing
           "\x10\x05"s,                                  // source id sent as a varint
           "\x30\x01"s,                                  // payload sent as a varint
           "\x08"s + std::string(10, '\xff') + "\x01"s,  // varint beyond 64 bits
       }) {
    EXPECT_THROW(cast_decode(bytes), CastDecodeError) << hex(bytes);
  }
}

TEST(CastDecode, RoundTripsWhatWeEncode) {
  Json payload{{"type", "LOAD"}, {"requestId", 3}, {"title", "caf\xc3\xa9"}};
  CastFields f = cast_decode(cast_encode("sender-0", "web-7", NS_MEDIA, payload));
  EXPECT_EQ(f.src, "sender-0");
  EXPECT_EQ(f.dst, "web-7");
  EXPECT_EQ(f.ns, NS_MEDIA);
  // Payloads are compared as parsed JSON, since the title travels in escaped form and must come
  // back as UTF-8.
  EXPECT_EQ(cast_message(f).payload, payload);
}

TEST(CastMessagePayload, OnlyJsonObjectsSurvive) {
  struct Case {
    std::string text;
    Json want;
  };
  // Valid JSON that is not an object gives an empty object just as broken text does, so callers
  // can look up keys without checking the kind first. The 600 nested arrays must end the same way,
  // without an exception.
  for (const Case& c : std::vector<Case>{
           {R"({"type": "PONG", "n": [1, 2]})", Json{{"type", "PONG"}, {"n", {1, 2}}}},
           {"", Json::object()},
           {"{not json", Json::object()},
           {"[1, 2]", Json::object()},
           {"42", Json::object()},
           {"null", Json::object()},
           {std::string(600, '[') + std::string(600, ']'), Json::object()},
       }) {
    EXPECT_EQ(cast_message({"a", "b", "c", c.text}).payload, c.want) << c.text.substr(0, 20);
  }
}

TEST(CastMessagePayload, HeartbeatPingOnlyOnTheHeartbeatNamespace) {
  EXPECT_TRUE(is_heartbeat_ping({"Tr@n$p0rt-0", "sender-0", NS_HEART, Json{{"type", "PING"}}}));
  EXPECT_FALSE(is_heartbeat_ping({"x", "y", NS_MEDIA, Json{{"type", "PING"}}}));
  EXPECT_FALSE(is_heartbeat_ping({"x", "y", NS_HEART, Json{{"type", "PONG"}}}));
  // A type that is not a string must answer false rather than throw, as the device chooses what it
  // sends.
  EXPECT_FALSE(is_heartbeat_ping({"x", "y", NS_HEART, Json{{"type", 1}}}));
}

TEST(CastUtf8, TextFieldsReplaceMaximalSubparts) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xef\xbf\xbd";
  // One mark replaces the longest start of a valid sequence, so e2 82 gives one. Where the second
  // byte is already impossible, each byte gets its own: f4 90 would lie beyond U+10FFFF, so its
  // four bytes give four marks.
  for (const Case& c : std::vector<Case>{
           {"plain", "plain"},
           {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
           {"\x80", r},
           {"\xe2\x82", r},
           {"\xe2\x82"
            "A",
            r + "A"},
           {"\xe0\x80\x80", r + r + r},  // overlong: E0 needs A0..BF next
           {"\xed\xa0\x80", r + r + r},  // surrogate
           {"\xf4\x90\x80\x80", r + r + r + r},
           {"\xc0\xaf", r + r},
           {"\xff", r},
       }) {
    // Field 2 (the source id), length-delimited.
    std::string message = std::string("\x12") + encode_varint(c.in.size()) + c.in;
    EXPECT_EQ(hex(cast_decode(message).src), hex(c.out)) << hex(c.in);
  }
}

TEST(CastFrameSplitter, CutsFramesFedInPieces) {
  std::string stream =
      cast_frame_bytes("abc") + cast_frame_bytes("") + cast_frame_bytes(std::string(300, 'z'));
  CastFrameSplitter s;
  std::vector<std::string> got;
  // Feeding single bytes cuts the stream at every possible place, inside the length prefixes too.
  // The empty frame must come out as a present but empty string, distinct from the nothing that
  // means more bytes are needed.
  for (char c : stream) {
    s.feed(std::string(1, c));
    while (auto body = s.next()) got.push_back(*body);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "abc");
  EXPECT_EQ(got[1], "");
  EXPECT_EQ(got[2], std::string(300, 'z'));
  EXPECT_FALSE(s.next());
}

TEST(CastFrameSplitter, RefusesFramesAbove64KiB) {
  CastFrameSplitter ok;
  ok.feed(cast_frame_bytes(std::string(MAX_CAST_FRAME, 'a')));
  EXPECT_EQ(ok.next()->size(), MAX_CAST_FRAME);

  CastFrameSplitter big;
  // The limit is checked from the length alone, so an oversized frame is refused without buffering
  // its body. feed() accepts the bytes; it is next() that throws.
  big.feed("\x00\x01\x00\x01"s);  // 65537, before any of its bytes arrived
  EXPECT_THROW(big.next(), CastDecodeError);
  CastFrameSplitter huge;
  // Read as a signed 32-bit number this length would be -1 and slip under the limit.
  huge.feed("\xff\xff\xff\xff"s);
  EXPECT_THROW(huge.next(), CastDecodeError);
}

TEST(CastInbox, KeepsTheNewest200AndTakesTheOldestMatch) {
  CastInbox inbox;
  // Pushing 0 to 200 is one more than fits, so 0 is dropped and 1 is the oldest left.
  for (int i = 0; i < 201; ++i) inbox.push({"s", "d", "n", Json{{"i", i}}});
  EXPECT_EQ(inbox.size(), 200u);
  auto odd = inbox.take_first([](const CastMessage& m) { return m.payload["i"].get<int>() % 2; });
  EXPECT_EQ(odd->payload["i"], 1);
  auto any = inbox.take_first([](const CastMessage&) { return true; });
  // The match on 1 was removed when taken, so the oldest is now 2.
  EXPECT_EQ(any->payload["i"], 2);
  EXPECT_FALSE(inbox.take_first([](const CastMessage& m) { return m.payload["i"] == 0; }));
}

}  // namespace
}  // namespace lumeway
