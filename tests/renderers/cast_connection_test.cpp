// CastConn against an in-process TLS receiver.
#include "renderers/cast_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/coded_error.h"
#include "cast_fake_receiver.h"
#include "support/error_code.h"

namespace lumeway {
namespace {

using namespace std::string_literals;
using testing::FakeCastReceiver;
using testing::FakeFrame;
using Clock = std::chrono::steady_clock;

// No heartbeat of ours unless a test asks for one.
CastConnTimings quiet() {
  CastConnTimings t;
  // In seconds: an hour, far longer than a test runs, so a heartbeat frame seen by the fake is an
  // answer and not a ping of the connection's own.
  t.heartbeat = 3600;
  return t;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Matches whatever is queued, so a wait with it takes the oldest message and shows the order of
// the queue.
const CastConn::Pred any = [](const CastMessage&) { return true; };

CastConn::Pred of_type(const std::string& type) {
  // The type is captured by value because the predicate outlives this call. A payload without a
  // type counts as "", so it simply does not match.
  return [type](const CastMessage& m) { return m.payload.value("type", "") == type; };
}

// Polls every 5 ms, as closing is noticed by the connection's reader and not by the test's thread.
// False when `timeout` seconds pass first.
bool wait_closed(const CastConn& conn, double timeout = 10) {
  auto start = Clock::now();
  while (!conn.closed()) {
    if (seconds_since(start) > timeout) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Expects a CodedError with this message prefix and code "device_unreachable".
template <typename F>
void expect_unreachable(F&& f, const std::string& prefix) {
  // Another type of exception is not caught here and fails the calling test. All checks are
  // non-fatal, so the caller goes on to its own clean-up.
  try {
    f();
    ADD_FAILURE() << "no failure, expected " << prefix;
  } catch (const CodedError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith(prefix));
    EXPECT_EQ(test::code_text(e), "device_unreachable");
  }
}

// A listening TCP socket on loopback that never accepts: connections complete
// in the kernel and then hear nothing.
struct SilentListener {
  int fd = -1;
  std::uint16_t port = 0;
  explicit SilentListener(int backlog = 8) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port asks the kernel for a free one; getsockname then writes the chosen port back
    // into the same struct.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd, backlog);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

TEST(CastConn, FirstFrameIsTheConnectToTheReceiver) {
  FakeCastReceiver fake;
  CastConn conn("127.0.0.1", fake.port(), quiet());
  ASSERT_TRUE(fake.wait_frames(1));
  // The first four bytes are the length of the rest, big-endian: 0x59 = 89 = 2 + 10 + 12 + 42 + 2
  // + 21, field by field. The lengths inside are 8, 10, 40 and 19 bytes of text. The "s" suffix
  // matters: without it the string would end at its first zero byte.
  std::string expected = "\x00\x00\x00\x59\x08\x00"s +
                         "\x12\x08"
                         "sender-0"s +
                         "\x1a\x0a"
                         "receiver-0"s +
                         "\x22\x28"
                         "urn:x-cast:com.google.cast.tp.connection"s +
                         "\x28\x00"s +
                         "\x32\x13"
                         R"({"type": "CONNECT"})"s;
  EXPECT_EQ(fake.frames()[0].bytes, expected);
  EXPECT_FALSE(conn.closed());
}

TEST(CastConn, AnswersDevicePingsWithPongAndNeverQueuesThem) {
  FakeCastReceiver fake;
  CastConn conn("127.0.0.1", fake.port(), quiet());
  // Two pings that differ only in their namespace: the first must be answered and dropped, the
  // second must be queued like other messages.
  fake.send("Tr@n$p0rt-0", NS_HEART, Json{{"type", "PING"}});
  fake.send("Tr@n$p0rt-0", NS_MEDIA, Json{{"type", "PING"}});

  auto pong = fake.wait_frame([](const FakeFrame& f) { return f.msg.ns == NS_HEART; });
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->msg.dst, "Tr@n$p0rt-0");
  EXPECT_EQ(pong->msg.src, "sender-0");
  EXPECT_EQ(pong->msg.payload, Json({{"type", "PONG"}}));

  // The heartbeat ping was sent first, so it would come out here had it been queued. The wait of 0
  // below then shows that nothing else is left.
  CastMessage queued = conn.wait(any, 10);
  EXPECT_EQ(queued.ns, NS_MEDIA);
  expect_unreachable([&] { conn.wait(any, 0); }, "Cast device did not answer in time");
}

TEST(CastConn, HeartbeatSendsPingsToTheReceiver) {
  FakeCastReceiver fake;
  CastConnTimings t = quiet();
  t.heartbeat = 0.05;
  CastConn conn("127.0.0.1", fake.port(), t);
  auto is_ping = [](const FakeFrame& f) { return f.msg.ns == NS_HEART; };
  auto first = fake.wait_frame(is_ping);
  ASSERT_TRUE(first);
  // Counts the whole frame: 4 bytes of length prefix and 85 of message.
  EXPECT_EQ(first->bytes.size(), 89u);
  EXPECT_EQ(first->msg.dst, "receiver-0");
  EXPECT_EQ(first->msg.payload, Json({{"type", "PING"}}));
  // The device's PONGs are queued and never looked at.
  fake.send("receiver-0", NS_HEART, Json{{"type", "PONG"}});
  // Unlike a PING, a PONG passes into the queue, where a wait for anything finds it.
  EXPECT_EQ(conn.wait(any).payload["type"], "PONG");
}

TEST(CastConn, KeepsOnlyTheNewest200Messages) {
  FakeCastReceiver fake;
  CastConn conn("127.0.0.1", fake.port(), quiet());
  // Once the CONNECT has arrived, the fake surely has a connection to send on and to close.
  ASSERT_TRUE(fake.wait_frames(1));
  // One more than the queue holds: 0 to 200 are sent, 0 is dropped as the oldest, and 1 to 200
  // remain.
  for (int i = 0; i < 201; ++i) fake.send("receiver-0", NS_RECV, Json{{"n", i}});
  fake.close_connections();
  ASSERT_TRUE(wait_closed(conn));  // the reader has read everything by now
  for (int i = 1; i <= 200; ++i) {
    ASSERT_EQ(conn.wait(any, 0).payload["n"], i);
  }
  // With the queue drained, the closed connection is reported rather than a time-out, even for a
  // wait of 0.
  expect_unreachable([&] { conn.wait(any, 0); }, "lost connection to the Cast device");
}

TEST(CastConn, RequestSkipsOtherIdsAndLeavesThemQueued) {
  FakeCastReceiver fake;
  // Answers each receiver request with three frames in a fixed order: a foreign id (2 for request
  // 1), no id, then the right id. The last comes on another namespace, so the match must rest on
  // the id alone.
  fake.set_handler([](const FakeFrame& f) -> std::vector<std::string> {
    // The CONNECT that opens the connection also passes through here and gets no answer.
    if (f.msg.ns != NS_RECV) return {};
    Json id = f.msg.payload["requestId"];
    return {
        testing::cast_frame_from("receiver-0", "sender-0", NS_RECV,
                                 Json{{"type", "OTHER"}, {"requestId", id.get<int>() + 1}}),
        testing::cast_frame_from("receiver-0", "*", NS_CONN, Json{{"type", "NO_ID"}}),
        testing::cast_frame_from("receiver-0", "sender-0", NS_MEDIA,
                                 Json{{"type", "ANSWER"}, {"requestId", id}}),
    };
  });
  CastConn conn("127.0.0.1", fake.port(), quiet());
  CastMessage answer = conn.request(NS_RECV, Json{{"type", "GET_STATUS"}});
  EXPECT_EQ(answer.payload["type"], "ANSWER");
  EXPECT_EQ(answer.payload["requestId"], 1);

  auto sent = fake.wait_frame([](const FakeFrame& f) { return f.msg.ns == NS_RECV; });
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->msg.dst, "receiver-0");
  // The id is added after the caller's own fields, whose order stays as given.
  EXPECT_THAT(sent->bytes, ::testing::EndsWith(R"({"type": "GET_STATUS", "requestId": 1})"));

  // The two skipped messages come out in the order they arrived.
  EXPECT_EQ(conn.wait(any, 0).payload["type"], "OTHER");
  EXPECT_EQ(conn.wait(any, 0).payload["type"], "NO_ID");
  // Ids start at 1 and the request took that one.
  EXPECT_EQ(conn.next_id(), 2);
}

TEST(CastConn, WaitOnAClosedConnectionDeliversQueuedMatchesOnly) {
  FakeCastReceiver fake;
  CastConn conn("127.0.0.1", fake.port(), quiet());
  ASSERT_TRUE(fake.wait_frames(1));
  fake.send("receiver-0", NS_RECV, Json{{"type", "A"}});
  fake.close_connections();
  ASSERT_TRUE(wait_closed(conn));

  // A queued match is delivered although the connection is closed already.
  EXPECT_EQ(conn.wait(of_type("A"), 30).payload["type"], "A");
  auto start = Clock::now();
  expect_unreachable([&] { conn.wait(of_type("B"), 30); }, "lost connection to the Cast device");
  EXPECT_LT(seconds_since(start), 20);  // at once, not at its deadline
  // Sending fails too, and its message goes on after the colon, so only the prefix is compared.
  expect_unreachable(
      [&] {
        conn.send(NS_RECV, Json{{"type", "X"}});
      },
      "lost connection to the Cast device: ");
}

TEST(CastConn, ClosingByTheDeviceEndsABlockedWait) {
  FakeCastReceiver fake;
  CastConn conn("127.0.0.1", fake.port(), quiet());
  ASSERT_TRUE(fake.wait_frames(1));
  std::thread closer([&] {
    // Gives the main thread time to block in its wait, so that the close has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fake.close_connections();
  });
  auto start = Clock::now();
  expect_unreachable([&] { conn.wait(of_type("never"), 60); },
                     "lost connection to the Cast device");
  // Far above the 200 ms before the close and far below the wait's 60 s: a wait that slept to its
  // deadline would fail here.
  EXPECT_LT(seconds_since(start), 30);
  // Only non-fatal checks stand between the start and this join. A fatal one would return early
  // and destroy a joinable thread, which ends the process.
  closer.join();
  EXPECT_TRUE(conn.closed());
}

TEST(CastConn, TimeOutKeepsTheConnectionOpen) {
  FakeCastReceiver fake;
  CastConn conn("127.0.0.1", fake.port(), quiet());
  // A limit of 0 only looks at the queue, while 0.05 really waits; both end with the same message.
  expect_unreachable([&] { conn.wait(any, 0); }, "Cast device did not answer in time");
  expect_unreachable([&] { conn.wait(any, 0.05); }, "Cast device did not answer in time");
  EXPECT_FALSE(conn.closed());
  fake.send("receiver-0", NS_RECV, Json{{"type", "LATER"}});
  EXPECT_EQ(conn.wait(any).payload["type"], "LATER");
}

TEST(CastConn, AttachSendsOneConnectPerDestination) {
  FakeCastReceiver fake;
  CastConn conn("127.0.0.1", fake.port(), quiet());
  conn.attach("web-1");
  conn.attach("web-1");
  conn.attach("web-2");
  // Adds no frame, because the constructor has already connected to this destination.
  conn.attach("receiver-0");
  // Frames arrive in the order they were sent, so once the fake has this one it also holds each
  // CONNECT sent before it.
  conn.send(NS_RECV, Json{{"type", "MARK"}});
  ASSERT_TRUE(fake.wait_frame([](const FakeFrame& f) { return f.msg.ns == NS_RECV; }));
  std::vector<std::string> connects;
  for (const auto& f : fake.frames()) {
    if (f.msg.ns == NS_CONN) connects.push_back(f.msg.dst);
  }
  EXPECT_THAT(connects, ::testing::ElementsAre("receiver-0", "web-1", "web-2"));
}

TEST(CastConn, EmptyFrameIsQueuedAsAnEmptyMessage) {
  FakeCastReceiver fake;
  CastConn conn("127.0.0.1", fake.port(), quiet());
  // A length of zero with no body after it: no field is present, so the texts stay empty and the
  // payload is an empty object.
  fake.send("\0\0\0\0"s);
  CastMessage m = conn.wait(any);
  EXPECT_EQ(m.src, "");
  EXPECT_EQ(m.dst, "");
  EXPECT_EQ(m.ns, "");
  EXPECT_EQ(m.payload, Json::object());
  EXPECT_FALSE(conn.closed());
}

TEST(CastConn, FramesThatCannotBeReadCloseTheConnection) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // 0x00010001 is 65537, one byte over the limit. A 64-bit varint has at most 10 bytes, and here
  // 11 follow the tag 0x08. Tag 0x20 is field 4 as a number, where text has tag 0x22. In the last
  // case 0x80 announces another length byte, but the frame ends.
  for (const Case& c : std::vector<Case>{
           {"longer than 64 KiB", "\x00\x01\x00\x01"s + std::string(65537, 'a')},
           {"varint beyond 64 bits", cast_frame_bytes("\x08"s + std::string(10, '\xff') + "\x01"s)},
           {"text field as varint", cast_frame_bytes("\x20\x05"s)},
           {"truncated varint", cast_frame_bytes("\x12\x80"s)},
       }) {
    SCOPED_TRACE(c.what);
    FakeCastReceiver fake;
    CastConn conn("127.0.0.1", fake.port(), quiet());
    fake.send("receiver-0", NS_RECV, Json{{"type", "BEFORE"}});
    fake.send(c.bytes);
    EXPECT_TRUE(wait_closed(conn));
    // What came before the unreadable frame stays in the queue and can still be taken.
    EXPECT_EQ(conn.wait(any, 0).payload["type"], "BEFORE");
  }
}

TEST(CastConn, RefusedConnectionFailsAtOnce) {
  std::uint16_t port;
  {
    // Bound only to learn a port that was free; leaving the block closes it, so nothing listens
    // there when the connect comes.
    SilentListener gone;
    port = gone.port;
  }
  expect_unreachable([&] { CastConn("127.0.0.1", port, quiet()); },
                     "cannot connect to the Cast device: ");
}

TEST(CastConn, PeerThatDoesNotSpeakTlsFails) {
  SilentListener listener;
  // Needs a thread of its own, since the constructor blocks in the handshake until this peer has
  // answered.
  std::thread peer([&] {
    int c = ::accept(listener.fd, nullptr, nullptr);
    const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
    ::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
    ::close(c);
  });
  expect_unreachable([&] { CastConn("127.0.0.1", listener.port, quiet()); },
                     "cannot connect to the Cast device: TLS handshake failed");
  // Must come before the end of the test, as the thread uses the listener.
  peer.join();
}

TEST(CastConn, SilentPeerFailsAfterTheHandshakeTimeOut) {
  SilentListener listener;
  CastConnTimings t = quiet();
  // The connect itself succeeds, because the kernel completes it without an accept; only the
  // handshake is left to run out of time.
  t.handshake = 0.3;
  expect_unreachable([&] { CastConn("127.0.0.1", listener.port, t); },
                     "cannot connect to the Cast device: TLS handshake timed out");
}

TEST(CastConn, ConnectionThatIsNeverAcceptedFailsAfterTheConnectTimeOut) {
  // A full accept queue makes the kernel drop further SYNs: the connect hangs
  // as it would towards an address where nothing answers.
  SilentListener listener(0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, so that a filler whose connect hangs does not hold up the test.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(listener.port);
    ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The fillers stay open until the end: closing one early could make room in the queue.
    fillers.push_back(s);
  }
  // Lets the fillers settle in the queue before the connect under test.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  CastConnTimings t = quiet();
  t.connect = 0.5;
  auto start = Clock::now();
  expect_unreachable([&] { CastConn("127.0.0.1", listener.port, t); },
                     "cannot connect to the Cast device: timed out");
  // Shows that the time limit ended the connect and not an early refusal.
  EXPECT_GE(seconds_since(start), 0.5);
  for (int s : fillers) ::close(s);
}

}  // namespace
}  // namespace lumeway
