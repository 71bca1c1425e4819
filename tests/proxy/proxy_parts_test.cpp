// The proxy's pure parts: keys, the key table, request heads, response text.
#include <gtest/gtest.h>

#include <set>

#include "proxy/proxy_key.h"
#include "proxy/proxy_request.h"
#include "proxy/proxy_response.h"
#include "proxy/proxy_upstream.h"

namespace lumeway {
namespace {

// Eight bytes are 64 bits and a base64 character carries six, so ten characters take 60 bits and
// the eleventh takes the last four, filled up with two zero bits. That is why eight 0xff bytes end
// in "8": 1111 plus 00 is 60, the index of "8". The padding sign is left off. Replacing "-" and
// "_" makes the key purely alphanumeric, but "a" and "b" then stand for two values each, so the
// bytes cannot be read back from a key.
TEST(ProxyKey, EightBytesGiveElevenAlphanumericCharacters) {
  struct Case {
    // The bytes 0xfb 0xef 0xbe are the bits 111110 four times over, index 62, so that row
    // exercises the "-" replacement alone, as the 0xff row does index 63 and "_".
    std::array<std::uint8_t, 8> bytes;
    const char* key;
  };
  // Computed by hand from RFC 4648 section 5, then "-" -> "a", "_" -> "b".
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, "AAAAAAAAAAA"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "bbbbbbbbbb8"},  // "__________8"
      {{0xfb, 0xef, 0xbe, 0xfb, 0xef, 0xbe, 0xfb, 0xef}, "aaaaaaaaaa8"},  // "----------8"
      {{'l', 'u', 'm', 'e', 'w', 'a', 'y', '!'}, "bHVtZXdheSE"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_key_from_bytes(c.bytes), c.key);
}

// Eleven alphanumeric characters leave room for vastly more than 200 values, so a repeat here
// points at the generator and not at bad luck.
TEST(ProxyKey, RandomKeysAreWellFormedAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string key = new_proxy_key();
    ASSERT_EQ(key.size(), 11u);
    // The cast matters: std::isalnum is undefined for a negative char, which a wrong key could
    // contain.
    for (char c : key) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << key;
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// The rows fix the rule: slashes go from both ends, then everything from the first dot on is cut.
// "//abc.mp4/" becomes "abc.mp4" and then "abc". Nothing else is split off, so a query survives
// unless a dot stands before it, an inner slash stays, and an absolute URL ends at the first dot
// of its host.
TEST(ProxyKey, TargetFormsNameTheirKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"/abc.mp4", "abc"},
      {"/abc", "abc"},
      {"//abc.mp4/", "abc"},
      {"/abc.m3u8.x", "abc"},
      {"/abc?x=1", "abc?x=1"},
      {"/abc.mp4?x=1", "abc"},
      {"http://127.0.0.1:8080/abc.mp4", "http://127"},
      {"/", ""},
      {"", ""},
      {"/a/b.mp4", "a/b"},
  };
  for (const auto& [target, key] : cases) EXPECT_EQ(proxy_key_of_target(target), key) << target;
}

// A default table holds 32 entries, so the 33rd, k32, pushes out the oldest, k0, and nothing else.
TEST(ProxyItems, KeepsTheNewestThirtyTwo) {
  ProxyItems items;
  for (int i = 0; i < 33; ++i)
    items.add(std::string("k").append(std::to_string(i)),
              std::string("u").append(std::to_string(i)));
  EXPECT_EQ(items.size(), 32u);
  EXPECT_FALSE(items.find("k0"));
  EXPECT_EQ(items.find("k1"), "u1");
  EXPECT_EQ(items.find("k32"), "u32");
  // proxy_key_of_target() gives an empty key for "/", so looking up the empty key has to miss.
  EXPECT_FALSE(items.find(""));
}

// A length learnt for an upstream serves every key of it, later ones too,
// and leaves with the last of them.
TEST(ProxyItems, KeepTheLengthWhileTheUpstreamIsListed) {
  // Room for two entries only, so that the third add already pushes one out.
  ProxyItems items(2);
  items.add("k1", "u");
  EXPECT_EQ(items.length_of("u"), std::nullopt);
  items.set_length("u", 1234);
  // A length for an upstream that no key refers to is dropped, not stored; otherwise such lengths
  // would have no entry to leave with.
  items.set_length("nobody", 1);
  EXPECT_EQ(items.length_of("u"), 1234);
  EXPECT_EQ(items.length_of("nobody"), std::nullopt);
  items.add("k2", "u");
  items.add("k3", "other");  // pushes out k1; k2 still knows the length
  EXPECT_EQ(items.length_of("u"), 1234);
  // Pushes out k2, the last key of "u". The table now holds k3 and k4, both for "other", so the
  // length of "u" has to be forgotten.
  items.add("k4", "other");
  EXPECT_EQ(items.length_of("u"), std::nullopt);
}

// A 200 gives the file's length in Content-Length. In a 206 that field counts only the part sent,
// here 10, so the total after the slash is taken instead; "*" there means the total is unknown.
// The total 12345678901 does not fit 32 bits, and the twenty nines do not fit 64, which must give
// no length rather than a wrapped one.
TEST(ProxyResponse, FileLengthFromAHead) {
  EXPECT_EQ(file_length({200, "", "4096", ""}), 4096);
  EXPECT_EQ(file_length({206, "", "10", "bytes 10-19/12345678901"}), 12345678901LL);
  EXPECT_EQ(file_length({206, "", "10", "bytes 10-19/*"}), std::nullopt);
  EXPECT_EQ(file_length({200, "", "", ""}), std::nullopt);
  EXPECT_EQ(file_length({204, "", "0", ""}), std::nullopt);
  EXPECT_EQ(file_length({200, "", "99999999999999999999", ""}), std::nullopt);
}

// The input holds one whole head and the start of the next request. keep_alive is true because
// HTTP/1.1 keeps the connection unless told otherwise.
TEST(DeviceRequestHead, ParsesWhatTheProxyNeeds) {
  auto parsed = parse_device_request(
      "GET /k.mp4 HTTP/1.1\r\nHost: x\r\nRange: bytes=1000-\r\nRange: bytes=5-\r\n\r\nGET /next");
  ASSERT_EQ(parsed.status, RequestStatus::complete);
  EXPECT_EQ(parsed.request.method, "GET");
  EXPECT_EQ(parsed.request.target, "/k.mp4");
  EXPECT_EQ(parsed.request.range, "bytes=1000-");  // the first one
  EXPECT_TRUE(parsed.request.keep_alive);
  EXPECT_FALSE(parsed.request.has_body);
  // consumed ends right behind the blank line, so "GET /next" stays in the caller's buffer as the
  // start of the following request.
  EXPECT_EQ(parsed.consumed, std::string_view("GET /k.mp4 HTTP/1.1\r\nHost: x\r\nRange: "
                                              "bytes=1000-\r\nRange: bytes=5-\r\n\r\n")
                                 .size());
}

TEST(DeviceRequestHead, Table) {
  struct Case {
    const char* bytes;
    RequestStatus status;
    // Compared only for complete heads, so the rows for the other statuses leave both flags at
    // their defaults.
    bool keep_alive = false;
    bool has_body = false;
  };
  // HTTP/1.1 stays open unless the head says close, HTTP/1.0 closes unless it says keep-alive.
  // Either Content-Length or Transfer-Encoding marks a body, and the head is complete without
  // waiting for it. A head that is merely cut short asks for more bytes; a missing version, bare
  // line feeds or a blank in a header name are final errors.
  const Case cases[] = {
      {"HEAD /k HTTP/1.1\r\n\r\n", RequestStatus::complete, true},
      {"GET /k HTTP/1.0\r\n\r\n", RequestStatus::complete, false},
      {"GET /k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", RequestStatus::complete, true},
      {"GET /k HTTP/1.1\r\nConnection: close\r\n\r\n", RequestStatus::complete, false},
      {"POST /k HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", RequestStatus::complete, true, true},
      {"PUT /k HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", RequestStatus::complete, true,
       true},
      {"GET /k HTTP/1.1\r\nHost: x\r\n", RequestStatus::need_more},
      {"GET /k HT", RequestStatus::need_more},
      {"", RequestStatus::need_more},
      {"GET /k\r\n\r\n", RequestStatus::bad},
      {"GET /k HTTP/1.1\nHost: x\n\n", RequestStatus::bad},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 HTTP/1.1\r\n\r\n", RequestStatus::bad},
      {"GET /k HTTP/1.1\r\nBad Name: x\r\n\r\n", RequestStatus::bad},
  };
  for (const auto& c : cases) {
    auto parsed = parse_device_request(c.bytes);
    EXPECT_EQ(parsed.status, c.status) << c.bytes;
    if (parsed.status == RequestStatus::complete) {
      EXPECT_EQ(parsed.request.keep_alive, c.keep_alive) << c.bytes;
      EXPECT_EQ(parsed.request.has_body, c.has_body) << c.bytes;
    }
  }
}

// A range value that kept a bare carriage return or line feed could end its line early once
// written into another head, turning the rest into a header of its own.
TEST(DeviceRequestHead, RangeValueCannotCarryLineBreaks) {
  auto parsed = parse_device_request("GET /k HTTP/1.1\r\nRange: bytes=0-\rX-Evil: 1\r\n\r\n");
  EXPECT_NE(parsed.status, RequestStatus::complete);
  // A folded line is joined with a blank.
  parsed = parse_device_request("GET /k HTTP/1.1\r\nRange: bytes=0-\r\n\tX-Evil: 1\r\n\r\n");
  // The fold is legal here: the second line becomes part of the range value, and the CRLF between
  // them must not survive in it.
  ASSERT_EQ(parsed.status, RequestStatus::complete);
  EXPECT_EQ(parsed.request.range.find_first_of("\r\n"), std::string::npos);
}

TEST(DeviceRequestHead, BlanksAroundTheCommasOfARangeListGo) {
  struct Case {
    const char* range;
    const char* passed_on;
  };
  // Only blanks next to a comma go. The one in "0-1 3-4" must stay, since dropping it would glue
  // the numbers into "0-13-4", a different text.
  const Case cases[] = {
      {"bytes=0-1, 3-4", "bytes=0-1,3-4"}, {"bytes=0-1 ,\t3-4,  5-", "bytes=0-1,3-4,5-"},
      {"bytes=0-1,3-4", "bytes=0-1,3-4"},  {"bytes=1000-", "bytes=1000-"},
      {"bytes=0-1 3-4", "bytes=0-1 3-4"},  // not a list: refused further on
  };
  for (const Case& c : cases) {
    auto parsed =
        parse_device_request(std::string("GET /k HTTP/1.1\r\nRange: ") + c.range + "\r\n\r\n");
    ASSERT_EQ(parsed.status, RequestStatus::complete) << c.range;
    EXPECT_EQ(parsed.request.range, c.passed_on) << c.range;
  }
}

TEST(DeviceRequestHead, HeadLimit) {
  // The run of "a" alone is as long as the limit, so the request line and the header name push the
  // head over it.
  std::string big = "GET /k HTTP/1.1\r\nX: " + std::string(MAX_REQUEST_HEAD, 'a') + "\r\n\r\n";
  EXPECT_EQ(parse_device_request(big).status, RequestStatus::too_large);
  // Also while the head is still incomplete.
  EXPECT_EQ(parse_device_request(big.substr(0, big.size() - 4)).status, RequestStatus::too_large);
}

// Feeds one byte at a time, as the slowest connection might, and checks that the parser carries
// its state from call to call.
TEST(DeviceRequestHead, FedInPieces) {
  std::string bytes = "GET /abc.mp4 HTTP/1.1\r\nRange: bytes=7-\r\n\r\nHEAD /x HTTP/1.1\r\n\r\n";
  RequestHeadParser parser;
  std::string pending;
  for (char c : bytes) {
    pending += c;
    // put() returns how many leading bytes it has taken. Those are erased, and the rest is offered
    // again together with the next byte.
    pending.erase(0, parser.put(pending));
    // Stops at the end of the first head, before any byte of the HEAD request is appended.
    if (parser.status() != RequestStatus::need_more) break;
  }
  ASSERT_EQ(parser.status(), RequestStatus::complete);
  EXPECT_EQ(parser.request().range, "bytes=7-");
  // Nothing left over means the parser took the closing blank line too.
  EXPECT_TRUE(pending.empty());
}

TEST(ProxyResponse, RelayHeadKeepsTheListedOrder) {
  UpstreamHead head{206, "video/mp4", "9000", "bytes 1000-9999/10000"};
  // The time is passed in, which makes the Date line predictable; the last argument asks for
  // "Connection: close".
  std::string text = relay_head(head, 784111777, false);
  EXPECT_EQ(text,
            "HTTP/1.1 206 Partial Content\r\n"
            "Server: lumeway/1.0.1\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Type: video/mp4\r\n"
            "Content-Length: 9000\r\n"
            "Content-Range: bytes 1000-9999/10000\r\n"
            "Accept-Ranges: bytes\r\n"
            "transferMode.dlna.org: Streaming\r\n"
            "contentFeatures.dlna.org: DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
            "DLNA.ORG_FLAGS=01700000000000000000000000000000\r\n"
            "\r\n");
  // Empty fields leave out their header lines altogether instead of sending them without a value.
  EXPECT_EQ(relay_head(UpstreamHead{200, "", "", ""}, 784111777, true),
            "HTTP/1.1 200 OK\r\n"
            "Server: lumeway/1.0.1\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Accept-Ranges: bytes\r\n"
            "transferMode.dlna.org: Streaming\r\n"
            "contentFeatures.dlna.org: DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
            "DLNA.ORG_FLAGS=01700000000000000000000000000000\r\n"
            "Connection: close\r\n"
            "\r\n");
}

// What the device is told of the upstream's head: a useful type, and a
// plain 200 for a request without Range however the upstream answered.
TEST(ProxyResponse, DeviceHeadTable) {
  struct Case {
    const char* what;
    UpstreamHead upstream;
    // Whether the device's own request had a Range.
    bool ranged;
    UpstreamHead expected;
  };
  // "bytes 0-9/10" covers all ten bytes, so without a Range from the device it turns into a 200
  // and loses its Content-Range. With "*" as the total nobody can tell that the part is the whole
  // file, so the 206 stands. The generic binary types become video/mp4, matched without regard to
  // case, leading blanks or parameters.
  const Case cases[] = {
      {"kept", {200, "video/mp4", "10", ""}, false, {200, "video/mp4", "10", ""}},
      {"another video type kept",
       {200, "video/quicktime", "10", ""},
       false,
       {200, "video/quicktime", "10", ""}},
      {"no type", {200, "", "10", ""}, false, {200, "video/mp4", "10", ""}},
      {"octet-stream",
       {200, "application/octet-stream", "10", ""},
       false,
       {200, "video/mp4", "10", ""}},
      {"octet-stream in capitals with a parameter",
       {200, " Application/Octet-Stream; x=1", "", ""},
       false,
       {200, "video/mp4", "", ""}},
      {"S3's default", {200, "binary/octet-stream", "10", ""}, false, {200, "video/mp4", "10", ""}},
      {"a whole-file 206 without Range",
       {206, "video/mp4", "10", "bytes 0-9/10"},
       false,
       {200, "video/mp4", "10", ""}},
      {"a whole-file 206 asked for",
       {206, "video/mp4", "10", "bytes 0-9/10"},
       true,
       {206, "video/mp4", "10", "bytes 0-9/10"}},
      {"a part of the file",
       {206, "video/mp4", "5", "bytes 5-9/10"},
       true,
       {206, "video/mp4", "5", "bytes 5-9/10"}},
      {"an unknown total",
       {206, "video/mp4", "10", "bytes 0-9/*"},
       false,
       {206, "video/mp4", "10", "bytes 0-9/*"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpstreamHead got = device_head(c.upstream, c.ranged);
    EXPECT_EQ(got.status, c.expected.status);
    EXPECT_EQ(got.content_type, c.expected.content_type);
    EXPECT_EQ(got.content_length, c.expected.content_length);
    EXPECT_EQ(got.content_range, c.expected.content_range);
  }
}

TEST(ProxyResponse, ErrorPages) {
  // 799 has no reason phrase, so its status line ends in the blank after the code.
  for (int status : {404, 416, 501, 502, 403, 799}) {
    std::string text = error_response(status, false, 0);
    std::string code = std::to_string(status);
    EXPECT_TRUE(text.starts_with("HTTP/1.1 " + code + " " + reason_phrase(status) + "\r\n"));
    EXPECT_NE(text.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nContent-Type: text/html;charset=utf-8\r\n"), std::string::npos);
    auto body_at = text.find("\r\n\r\n") + 4;
    std::string body = text.substr(body_at);
    // The announced length has to equal the body's size in bytes, or the device would wait for
    // more or cut the page short.
    EXPECT_NE(text.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);
    EXPECT_NE(body.find("<h1>" + code), std::string::npos);
    EXPECT_EQ(text.find("Accept-Ranges"), std::string::npos);
    // HEAD: the same head, no body.
    EXPECT_EQ(error_response(status, true, 0), text.substr(0, body_at));
  }
  // Statuses that never carry a body get none, nor a length for one.
  EXPECT_EQ(error_response(304, false, 784111777),
            "HTTP/1.1 304 Not Modified\r\n"
            "Server: lumeway/1.0.1\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Connection: close\r\n"
            "\r\n");
  // The upstream's "5" must vanish: a 204 has no body, and a device believing the length would
  // wait for five bytes.
  EXPECT_EQ(relay_head(UpstreamHead{204, "", "5", ""}, 784111777, false),
            "HTTP/1.1 204 No Content\r\n"
            "Server: lumeway/1.0.1\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Accept-Ranges: bytes\r\n"
            "transferMode.dlna.org: Streaming\r\n"
            "contentFeatures.dlna.org: DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
            "DLNA.ORG_FLAGS=01700000000000000000000000000000\r\n"
            "\r\n");
  EXPECT_EQ(reason_phrase(416), "Range Not Satisfiable");
  EXPECT_EQ(reason_phrase(502), "Bad Gateway");
  EXPECT_EQ(reason_phrase(799), "");
}

// An unreadable status code gives 0, which is no valid status. The reason phrase is optional, as
// the HTTP/2 line shows.
TEST(UpstreamHeadLines, StatusAndLength) {
  EXPECT_EQ(parse_status_line("HTTP/1.1 206 Partial Content\r\n"), 206);
  EXPECT_EQ(parse_status_line("HTTP/2 200\r\n"), 200);
  EXPECT_EQ(parse_status_line("HTTP/1.1 2x6 What\r\n"), 0);
  EXPECT_EQ(parse_status_line("HTTP/1.1\r\n"), 0);
  // The text comes back unchanged when it is a plain number in range. A list, a sign, nothing at
  // all or twenty nines give the empty string, for which relay_head() writes no Content-Length.
  EXPECT_EQ(valid_length("12345"), "12345");
  EXPECT_EQ(valid_length("12, 12"), "");
  EXPECT_EQ(valid_length("-1"), "");
  EXPECT_EQ(valid_length(""), "");
  EXPECT_EQ(valid_length("99999999999999999999"), "");
}

}  // namespace
}  // namespace lumeway
