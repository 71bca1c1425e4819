// A device's open range read from the upstream in closed windows: what the
// device gets is one answer for the whole range, and a device that leaves
// right after the head leaves a connection the next request can use.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "proxy/proxy_test_support.h"
#include "proxy/proxy_upstream.h"
#include "proxy/upstream_share_posix.h"
#include "proxy/upstream_window.h"

namespace lumeway {
namespace {

using namespace test;
using namespace std::chrono_literals;

TEST(UpstreamWindow, RangeFieldsAreReadStrictly) {
  EXPECT_EQ(open_range_start("bytes=0-"), 0u);
  EXPECT_EQ(open_range_start("bytes=123456789-"), 123456789u);
  for (const char* other : {"bytes=5-9", "bytes=-500", "bytes=5-,9-", "bytes=x-", "bytes= 5-",
                            "items=5-", "", "bytes=1234567890123456789-"}) {
    EXPECT_FALSE(open_range_start(other)) << other;
  }
  auto range = parse_content_range("bytes 10-19/100");
  ASSERT_TRUE(range);
  EXPECT_EQ(range->first, 10u);
  EXPECT_EQ(range->last, 19u);
  EXPECT_EQ(range->total, 100u);
  for (const char* other : {"bytes 10-19/*", "bytes */100", "bytes 19-10/100", "bytes 10-100/100",
                            "bytes 10-19/100 ", "bytes=10-19/100", ""}) {
    EXPECT_FALSE(parse_content_range(other)) << other;
  }
  EXPECT_EQ(window_range(100, 50), "bytes=100-149");
  EXPECT_EQ(next_window_size(LARGEST_WINDOW_BYTES / 2), LARGEST_WINDOW_BYTES);
}

struct Sink : UpstreamSink {
  bool on_head(const UpstreamHead& h) override {
    head = h;
    return true;
  }
  // As the proxy's device side: a device that left fails the first write.
  bool on_piece(std::string_view piece) override {
    if (leave_at_head || body.size() >= leave_after) return false;
    body.append(piece);
    return true;
  }
  std::size_t leave_after = SIZE_MAX;
  bool gone() override { return false; }
  bool leave_at_head = false;
  UpstreamHead head{};
  std::string body;
};

std::string next_request(int fd) {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n")) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0 || ::recv(fd, &c, 1, 0) != 1) return "";
    head += c;
  }
  return head;
}

// An origin serving `file` with byte ranges on kept connections; `etag`
// names the file's version for each request in turn (the last one stays).
class RangedOrigin {
 public:
  // `cap`: the most any answer holds, as some servers limit theirs.
  explicit RangedOrigin(std::string file, std::vector<std::string> etags = {"\"v1\""},
                        std::uint64_t cap = UINT64_MAX)
      : file_(std::move(file)),
        etags_(std::move(etags)),
        cap_(cap),
        server_([this](ScriptedUpstream&, int fd, const std::string& head) {
          for (std::string request = head; !request.empty(); request = next_request(fd)) {
            if (!send_text(fd, answer(request))) return;
          }
        }) {}

  std::string url() const { return server_.url("/v.mp4"); }
  std::size_t connections() { return server_.requests().size(); }
  std::vector<std::string> ranges() {
    std::lock_guard<std::mutex> guard(lock_);
    return ranges_;
  }

 private:
  std::string answer(const std::string& request) {
    std::size_t at = request.find("\r\nRange: bytes=");
    std::string etag;
    {
      std::lock_guard<std::mutex> guard(lock_);
      etag = etags_[std::min(ranges_.size(), etags_.size() - 1)];
      ranges_.push_back(at == std::string::npos
                            ? ""
                            : request.substr(at + 15, request.find('\r', at + 2) - at - 15));
    }
    std::string common = "ETag: " + etag + "\r\nContent-Type: video/mp4\r\n";
    if (at == std::string::npos) {
      return "HTTP/1.1 200 OK\r\n" + common + "Content-Length: " + std::to_string(file_.size()) +
             "\r\n\r\n" + file_;
    }
    if (request[at + 15] == '-') {  // a suffix range: not needed here
      return "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n";
    }
    std::uint64_t first = std::stoull(request.substr(at + 15));
    std::size_t dash = request.find('-', at + 15);
    std::uint64_t last = file_.size() - 1;
    if (std::isdigit(static_cast<unsigned char>(request[dash + 1]))) {
      last = std::min<std::uint64_t>(last, std::stoull(request.substr(dash + 1)));
    }
    if (last - first >= cap_) last = first + cap_ - 1;
    return "HTTP/1.1 206 Partial Content\r\n" + common + "Content-Range: bytes " +
           std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(file_.size()) +
           "\r\nContent-Length: " + std::to_string(last - first + 1) + "\r\n\r\n" +
           file_.substr(first, last - first + 1);
  }

  std::string file_;
  std::vector<std::string> etags_;
  std::uint64_t cap_;
  std::mutex lock_;
  std::vector<std::string> ranges_;
  ScriptedUpstream server_;
};

std::string patterned(std::size_t size) {
  std::string file(size, '\0');
  for (std::size_t i = 0; i < size; ++i) file[i] = static_cast<char>('a' + (i * 7 + i / 991) % 26);
  return file;
}

TEST(UpstreamWindow, AnOpenRangeReachesTheDeviceAsOneAnswer) {
  const std::string file = patterned(1500000);
  RangedOrigin origin(file);
  Sink sink;
  UpstreamResult result =
      relay_upstream({origin.url(), false, "bytes=1000-", 5, make_upstream_share()}, sink);
  EXPECT_EQ(result.end, UpstreamEnd::complete);
  EXPECT_EQ(result.status, 206);
  EXPECT_EQ(sink.head.content_range, "bytes 1000-1499999/1500000");
  EXPECT_EQ(sink.head.content_length, "1499000");
  EXPECT_EQ(sink.head.content_type, "video/mp4");
  EXPECT_TRUE(sink.body == file.substr(1000)) << sink.body.size();
  EXPECT_EQ(origin.ranges(),
            (std::vector<std::string>{"1000-263143", "263144-1311719", "1311720-1499999"}));
  EXPECT_EQ(origin.connections(), 1u);
}

// A server that answers less than each window asked: the next window starts
// after what came, and the device still gets one whole answer.
TEST(UpstreamWindow, AServerThatCapsItsAnswersIsAskedOnFromWhereItStopped) {
  const std::string file = patterned(450000);
  RangedOrigin origin(file, {"\"v1\""}, 100000);
  Sink sink;
  UpstreamResult result =
      relay_upstream({origin.url(), false, "bytes=0-", 5, make_upstream_share()}, sink);
  EXPECT_EQ(result.end, UpstreamEnd::complete);
  EXPECT_EQ(sink.head.content_range, "bytes 0-449999/450000");
  EXPECT_TRUE(sink.body == file) << sink.body.size();
  EXPECT_EQ(origin.ranges().size(), 5u);
}

// What is not a first window of a longer file goes to the device as the
// upstream sent it.
TEST(UpstreamWindow, OtherAnswersAndRequestsPassAsTheyAre) {
  const std::string file = patterned(300000);
  RangedOrigin origin(file);
  struct Case {
    std::string range;
    bool head;
    std::string asked;
    std::string content_range;
  };
  const Case cases[] = {
      {"bytes=200000-", false, "200000-462143", "bytes 200000-299999/300000"},  // the rest fits
      {"bytes=5-9", false, "5-9", "bytes 5-9/300000"},
      {"bytes=-100", false, "-100", ""},
      {"bytes=10-", true, "10-", "bytes 10-299999/300000"},  // a HEAD reads no body
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    std::size_t before = origin.ranges().size();
    Sink sink;
    relay_upstream({origin.url(), c.head, c.range, 5, nullptr}, sink);
    ASSERT_EQ(origin.ranges().size(), before + 1);
    EXPECT_EQ(origin.ranges().back(), c.asked);
    if (!c.content_range.empty()) {
      EXPECT_EQ(sink.head.content_range, c.content_range);
    }
  }
}

// A file that changes between windows is not spliced: the device has the
// first window and its connection is ended as after any short answer.
TEST(UpstreamWindow, AFileThatChangesBetweenWindowsEndsTheAnswerShort) {
  const std::string file = patterned(600000);
  RangedOrigin origin(file, {"\"v1\"", "\"v2\""});
  Sink sink;
  UpstreamResult result =
      relay_upstream({origin.url(), false, "bytes=0-", 5, make_upstream_share()}, sink);
  EXPECT_EQ(result.end, UpstreamEnd::cut_short);
  EXPECT_EQ(sink.head.content_length, "600000");
  EXPECT_TRUE(sink.body == file.substr(0, FIRST_WINDOW_BYTES));
}

// A TV drops the open range after its head to seek elsewhere: the rest of
// the small first window is read and dropped, and the seek takes that
// connection.
TEST(UpstreamWindow, TheSeekAfterADroppedOpenRangeTakesItsConnection) {
  const std::string file = patterned(2000000);
  RangedOrigin origin(file);
  auto share = make_upstream_share();
  Sink leaving;
  leaving.leave_at_head = true;
  EXPECT_EQ(relay_upstream({origin.url(), false, "bytes=0-", 5, share}, leaving).end,
            UpstreamEnd::stopped);
  Sink seek;
  EXPECT_EQ(relay_upstream({origin.url(), false, "bytes=1900000-1900099", 5, share}, seek).end,
            UpstreamEnd::complete);
  EXPECT_EQ(seek.body, file.substr(1900000, 100));
  EXPECT_EQ(origin.connections(), 1u);
  // A device that leaves a large answer leaves its connection with it.
  Sink leaving_large;
  leaving_large.leave_at_head = true;
  relay_upstream({origin.url(), false, "bytes=0-999999", 5, share}, leaving_large);
  Sink next;
  relay_upstream({origin.url(), false, "bytes=5-9", 5, share}, next);
  EXPECT_EQ(next.body, file.substr(5, 5));
  EXPECT_EQ(origin.connections(), 2u);
  // Nor is a connection kept that a window asked for ahead is coming on.
  Sink leaving_later;
  // Within finishing distance of the second window's end, the third asked.
  leaving_later.leave_after = FIRST_WINDOW_BYTES + next_window_size(FIRST_WINDOW_BYTES) - 100000;
  relay_upstream({origin.url(), false, "bytes=0-", 5, share}, leaving_later);
  Sink after;
  relay_upstream({origin.url(), false, "bytes=7-9", 5, share}, after);
  EXPECT_EQ(after.body, file.substr(7, 3));
  // On a connection of its own (the origin may log the window asked ahead
  // on the old one after this request).
  EXPECT_EQ(origin.connections(), 3u);
}

}  // namespace
}  // namespace lumeway
