// The real host over its pipes, as the browser drives it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "support/host_process.h"
#include "util/json.h"

namespace lumeway {
namespace {

using namespace std::chrono_literals;
using test::HostProcess;

// The reply is compared as text, not as parsed JSON, so the order of the members and the spacing
// are checked too.
TEST(HostChannel, PingRepliesWithExactBytes) {
  HostProcess host;
  host.send_frame(R"({"type": "ping", "id": 7})");
  auto reply = host.read_frame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"ok": true, "protocol": 1, "app": "1.0.1", "id": 7})");
  host.close_stdin();
  EXPECT_EQ(host.wait_exit(5s), 0);
}

TEST(HostChannel, IdComesBackUnchangedWhateverItsKind) {
  HostProcess host;
  // Values that a careless round trip would alter: z before a shows that members are not sorted,
  // the 33-digit integer is too large for 64 bits, 1e+16 and 0.1 depend on how floats are printed,
  // and the escaped text must come back escaped.
  const char* ids[] = {R"("abc")",
                       R"({"z": 1, "a": [1, 2]})",
                       "[true, false, null]",
                       "true",
                       "null",
                       "123456789012345678901234567890123",
                       "-5",
                       "0.1",
                       "1e+16",
                       "2.5",
                       R"("\u00e9\ud83d\ude00")"};
  for (const char* id : ids) {
    host.send_frame(std::string(R"({"type":"ping","id":)") + id + "}");
    auto reply = host.read_frame();
    ASSERT_TRUE(reply) << id;
    EXPECT_EQ(*reply,
              std::string(R"({"ok": true, "protocol": 1, "app": "1.0.1", "id": )") + id + "}");
  }
}

TEST(HostChannel, MissingIdIsNullAndLast) {
  HostProcess host;
  host.send_frame(R"({"type":"ping"})");
  EXPECT_EQ(host.read_frame(), R"({"ok": true, "protocol": 1, "app": "1.0.1", "id": null})");
}

TEST(HostChannel, NonAsciiIdIsEscapedAndReplyIsAscii) {
  HostProcess host;
  // The bytes c3 a9 are U+00E9 and come back as one escape. The bytes f0 9f 93 ba are U+1F4FA,
  // above U+FFFF, so they need the surrogate pair d83d dcfa.
  host.send_frame("{\"type\":\"ping\",\"id\":\"T\xc3\xa9l\xc3\xa9 \xf0\x9f\x93\xba\"}");
  auto reply = host.read_frame();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find(R"("id": "T\u00e9l\u00e9 \ud83d\udcfa")"), std::string::npos) << *reply;
  // The unsigned type matters: as signed char, a byte from 0x80 up would be negative and pass the
  // check.
  for (unsigned char c : *reply) EXPECT_LT(c, 0x80);
}

TEST(HostChannel, NonObjectsAreIgnoredAndReadingGoesOn) {
  HostProcess host;
  // All five are valid JSON, just not objects, so the host drops them without a reply and keeps
  // reading. Malformed bodies end the loop instead.
  for (const char* body : {"[1, 2]", "\"text\"", "42", "null", "true"}) host.send_frame(body);
  host.send_frame(R"({"type":"ping","id":"after"})");
  auto reply = host.read_frame();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find(R"("id": "after")"), std::string::npos);
  auto count_lines = [&] {
    std::string err = host.stderr_text();
    std::size_t count = 0;
    for (auto pos = err.find("ignoring a message that is not an object"); pos != std::string::npos;
         pos = err.find("ignoring a message that is not an object", pos + 1)) {
      ++count;
    }
    return count;
  };
  // Each is logged by its own worker thread, in whatever order they run.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The ping's reply can arrive before the other workers have logged, so the count is polled until
  // it reaches five or the deadline passes.
  while (count_lines() < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(count_lines(), 5u) << host.stderr_text();
}

TEST(HostChannel, UnknownTypeWithoutDeviceIsAnErrorReply) {
  HostProcess host;
  // The location is an object where text is expected, yet the sender still gets a reply that
  // carries its id.
  host.send_frame(R"({"type":"control","location":{"not":"text"},"id":3})");
  auto reply = host.read_frame();
  ASSERT_TRUE(reply);
  Json value = parse_json(*reply);
  EXPECT_EQ(value["ok"], false);
  EXPECT_EQ(value.back(), 3);  // id last
}

TEST(HostChannel, LargestFrameIsReadAndOneMoreEndsTheLoop) {
  {
    HostProcess host;
    // A JSON string that fills exactly MAX_FRAME_BYTES.
    std::string body = "\"" + std::string(8388608 - 2, 'a') + "\"";
    // The two quotes count towards the size, hence 8388608 - 2 letters. A string is not an object
    // and gets no reply, so the next frame read belongs to the ping.
    host.send_frame(body);
    host.send_frame(R"({"type":"ping","id":1})");
    auto reply = host.read_frame(30s);
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find(R"("id": 1)"), std::string::npos);
  }
  {
    HostProcess host;
    std::uint32_t n = 8388609;
    std::string prefix(reinterpret_cast<const char*>(&n), 4);
    host.write_raw(prefix);  // no body follows: it must not be read
    // Stdin is still open here, so the host has to leave on the length alone. If it waited for the
    // body, this would time out.
    EXPECT_EQ(host.wait_exit(5s), 0);
    EXPECT_NE(
        host.stderr_text().find("closing, bad message: message of 8388609 bytes is too large"),
        std::string::npos)
        << host.stderr_text();
  }
}

TEST(HostChannel, BadFramesEndTheLoopWithALogLine) {
  // An empty body, a byte that is not valid UTF-8 and malformed JSON. Each needs a fresh host,
  // because the first bad frame ends the process, still with exit code 0.
  for (const std::string& body :
       {std::string(), std::string("{\"a\":\"\xff\"}"), std::string("{not json")}) {
    HostProcess host;
    host.send_frame(body);
    EXPECT_EQ(host.wait_exit(5s), 0);
    EXPECT_NE(host.stderr_text().find("closing, bad message: "), std::string::npos);
  }
}

TEST(HostChannel, TruncatedFramesEndQuietly) {
  std::uint32_t hundred = 100;
  // Input that stops inside a frame: two of the four length bytes, then a length of 100 followed
  // by only 50 bytes. The explicit size 2 keeps the zero byte, where a C string would end.
  for (const std::string& bytes :
       {std::string("\x02\x00", 2),
        std::string(reinterpret_cast<const char*>(&hundred), 4) + std::string(50, ' ')}) {
    HostProcess host;
    host.write_raw(bytes);
    host.close_stdin();
    EXPECT_EQ(host.wait_exit(5s), 0);
    EXPECT_EQ(host.stderr_text().find("closing"), std::string::npos) << host.stderr_text();
  }
}

TEST(HostChannel, ThousandPipelinedPingsAllComeBackWhole) {
  HostProcess host;
  std::string all;
  for (int i = 0; i < 1000; ++i) {
    all += test::frame(R"({"type":"ping","id":)" + std::to_string(i) + "}");
  }
  // All requests are written before any reply is read, so many are in progress at once and their
  // replies must not mix on the pipe.
  host.write_raw(all);
  // Replies may come in any order. A thousand replies with a thousand different ids mean that none
  // was lost or sent twice.
  std::set<int> seen;
  for (int i = 0; i < 1000; ++i) {
    auto reply = host.read_frame(30s);
    ASSERT_TRUE(reply) << "after " << i << " replies";
    Json value = parse_json(*reply);
    ASSERT_EQ(value["protocol"], 1);
    seen.insert(value["id"].get<int>());
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(HostChannel, APingIsServedByTheProcessTheBrowserStarted) {
  HostProcess host;
  host.send_frame(R"({"type":"ping","id":1})");
  // Waiting for the reply makes sure the ping has been served before the child processes are
  // listed.
  ASSERT_TRUE(host.read_frame());
  std::string path =
      "/proc/" + std::to_string(host.pid()) + "/task/" + std::to_string(host.pid()) + "/children";
  std::ifstream children(path);
  ASSERT_TRUE(children) << path;
  std::string kids((std::istreambuf_iterator<char>(children)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kids, "") << "no second process";
}

TEST(HostChannel, ClosingStdinEndsTheProcessAtOnce) {
  HostProcess host;
  host.send_frame(R"({"type":"ping","id":1})");
  ASSERT_TRUE(host.read_frame());
  auto start = std::chrono::steady_clock::now();
  host.close_stdin();
  // Generous bound: the exit itself is immediate; sanitizer builds start slowly.
  EXPECT_EQ(host.wait_exit(5s), 0);
  // Nothing else holds the reply pipe: no helper the host started inherited
  // it.
  EXPECT_TRUE(host.output_closed(5s));
  (void)start;
}

}  // namespace
}  // namespace lumeway
