/*
 * Tests the SSDP search at two levels: the search datagram and the reading of answers as plain
 * strings, then ssdp_find over real UDP sockets. FakeResponder plays the network on loopback: its
 * thread records each datagram it reads and sends the scripted answers back to the sender, while
 * the test waits inside ssdp_find. The recorded searches are shared between the two threads under
 * a mutex. Time is real here, so the search windows and the answer delays decide both what is
 * found and how long the tests take.
 */
#include "devices/ssdp_search.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/coded_error.h"
#include "devices/ssdp_message.h"
#include "support/error_code.h"

namespace lumeway {
namespace {

using ::testing::ElementsAre;

// Compared byte for byte with the built datagram and with what the responder receives. HOST keeps
// the multicast address even when the search is sent to 127.0.0.1.
const std::string SEARCH =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 2\r\n"
    "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
    "\r\n";

TEST(SsdpMessage, SearchDatagramIsExact) {
  EXPECT_EQ(ssdp_search_datagram(), SEARCH);
  EXPECT_EQ(ssdp_search_datagram().size(), 129u);
}

TEST(SsdpMessage, LocationLine) {
  struct Case {
    std::string datagram;
    std::optional<std::string> location;
  };
  // The name counts in any letter case, but only at the very start of a line, and a line starts
  // after LF. White space after the colon is skipped, even across a line break, and the value ends
  // at the next white space; U+00A0 and U+2003 count as white space too. The first LOCATION wins,
  // and one with nothing after it gives no value.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.2:49152/d.xml\r\nST: x\r\n\r\n",
       "http://10.0.0.2:49152/d.xml"},
      {"HTTP/1.1 200 OK\r\nlocation: http://a/\r\n", "http://a/"},
      {"HTTP/1.1 200 OK\r\nLoCaTiOn:http://b/\r\n", "http://b/"},
      {"Location:\t \r\n http://c/ trailing\r\n", "http://c/"},
      {"Location:http://d/", "http://d/"},
      {"X: 1\n Location: http://e/\r\n", std::nullopt},
      {"X-Location: http://f/\r\n", std::nullopt},
      {"X: 1\rLocation: http://g/\r\n", std::nullopt},  // CR alone does not start a line
      {"LOCATION: http://one/\r\nLOCATION: http://two/\r\n", "http://one/"},
      {"LOCATION:   \r\n", std::nullopt},
      {"LOCATION http://h/\r\n", std::nullopt},
      {"", std::nullopt},
      // Invalid bytes become U+FFFD; the rest is still read.
      {"\xff\xfe\r\nLOCATION: http://i/\xff\r\n", "http://i/\xef\xbf\xbd"},
      {"LOCATION:\xc2\xa0http://j/\xe2\x80\x83x", "http://j/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ssdp_answer_location(c.datagram), c.location) << c.datagram;
  }
}

// A UDP peer on loopback that takes the searches and answers them.
class FakeResponder {
 public:
  struct Answer {
    // Delays add up: the answers to one search go out in list order, each after its own wait, and
    // no further search is read meanwhile.
    double delay;  // seconds waited before sending it
    std::string bytes;
    std::size_t search = 0;  // the search (0 for the first) it replies to
  };
  struct Search {
    // Taken once the datagram has been read, so it can lie after the moment of sending but not
    // before it.
    std::chrono::steady_clock::time_point at;
    std::string bytes;
  };

  // The port is left at 0, so the system picks a free one and getsockname reads it back. The
  // thread starts last, when the socket is bound and port_ is set; a search sent right after
  // construction waits in the socket's queue.
  explicit FakeResponder(std::vector<Answer> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot bind the responder");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeResponder() {
    // The order matters: the thread sees the flag after its current poll or answers, and the
    // descriptor may be closed only once the thread has ended, since it still polls and sends on
    // it.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  // Returns a copy made under the lock, because the responder's thread may append at any moment.
  std::vector<Search> searches() {
    std::lock_guard<std::mutex> guard(lock_);
    return searches_;
  }
  std::vector<std::string> received() {
    std::vector<std::string> bytes;
    // Moves out of the copy that searches() returned, so the recorded datagrams stay intact for
    // later calls.
    for (auto& search : searches()) bytes.push_back(std::move(search.bytes));
    return bytes;
  }

 private:
  void run() {
    // Until the test ends, at most 10 s.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t count = 0;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop look at stop_ again even when nothing arrives; a timeout and
      // a poll error both lead back to that check.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      {
        // Held for the recording alone. Keeping it through the sleeps below would block searches()
        // for as long as the answers are delayed.
        std::lock_guard<std::mutex> guard(lock_);
        searches_.push_back(
            {std::chrono::steady_clock::now(), std::string(buffer, static_cast<std::size_t>(n))});
      }
      for (const auto& answer : answers_) {
        // `count` is the index of the search just read. For the second one it is 1, so only
        // answers with search = 1 are sent.
        if (answer.search != count) continue;
        std::this_thread::sleep_for(std::chrono::duration<double>(answer.delay));
        ::sendto(fd_, answer.bytes.data(), answer.bytes.size(), 0,
                 reinterpret_cast<sockaddr*>(&from), len);
      }
      ++count;
    }
  }

  std::vector<Answer> answers_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::mutex lock_;
  std::vector<Search> searches_;
  std::thread thread_;
};

std::string answer(const std::string& location) {
  // Only the location varies. The USN is the same in every answer, so a list that holds several of
  // them shows that duplicates are told apart by location.
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: " + location +
         "\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\nUSN: uuid:x\r\n\r\n";
}

TEST(SsdpFind, ListsFirstAnswersInOrderWithoutDuplicates) {
  FakeResponder responder({
      {0, answer("http://10.0.0.2:1/a.xml")},
      {0, answer("http://10.0.0.3:1/b.xml")},
      {0, answer("http://10.0.0.2:1/a.xml")},
      {0, "HTTP/1.1 200 OK\r\nSERVER: no location\r\n\r\n"},
      {0, answer("HTTP://10.0.0.2:1/a.xml")},
      {0, answer("http://10.0.0.2:1/a.xml/")},
      {0, answer("http://10.0.0.2:1/a.xml")},
  });
  auto found = ssdp_find(0.8, "127.0.0.1", responder.port());
  EXPECT_THAT(found, ElementsAre("http://10.0.0.2:1/a.xml", "http://10.0.0.3:1/b.xml",
                                 "HTTP://10.0.0.2:1/a.xml", "http://10.0.0.2:1/a.xml/"));
  // The window of 0.8 s ends before the first repeat is due at 1 s, so one search is all that
  // arrives.
  EXPECT_THAT(responder.received(), ElementsAre(SEARCH));
}

TEST(SsdpFind, SendsTheSameSearchAgainOneAndTwoSecondsIn) {
  // "a" answers every copy, "b" only the second (the first was lost), "c"
  // only the third; each is listed once, in order of first answer.
  FakeResponder responder({
      {0, answer("http://a/"), 0},
      {0, answer("http://a/"), 1},
      {0, answer("http://b/"), 1},
      {0, answer("http://a/"), 2},
      {0, answer("http://b/"), 2},
      {0, answer("http://c/"), 2},
  });
  auto start = std::chrono::steady_clock::now();
  auto found = ssdp_find(2.4, "127.0.0.1", responder.port());
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(found, ElementsAre("http://a/", "http://b/", "http://c/"));
  // The window stays what was asked: no longer for the copies.
  EXPECT_GE(took.count(), 2.4);
  // The call may overrun its window, but by less than one receive wait.
  EXPECT_LT(took.count(), 2.4 + SSDP_RECEIVE_WAIT);

  auto searches = responder.searches();
  ASSERT_EQ(searches.size(), 3u);
  const double expected_at[] = {0, 1, 2};
  for (std::size_t i = 0; i < searches.size(); ++i) {
    EXPECT_EQ(searches[i].bytes, SEARCH) << i;
    // `start` was taken before the call, so a search sent on schedule cannot show a smaller offset
    // than its due time.
    std::chrono::duration<double> at = searches[i].at - start;
    // Never early; late only by what a busy test machine adds.
    EXPECT_GE(at.count(), expected_at[i]) << i;
    EXPECT_LT(at.count(), expected_at[i] + 0.3) << i;
  }
}

TEST(SsdpFind, ListensForTheWholeWindow) {
  // An answer late in the window still counts; the call does not return early.
  FakeResponder responder({{0.6, answer("http://late/")}});
  auto start = std::chrono::steady_clock::now();
  auto found = ssdp_find(1.2, "127.0.0.1", responder.port());
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(found, ElementsAre("http://late/"));
  // Returning at the first answer would end the call after about 0.6 s.
  EXPECT_GE(took.count(), 1.2);
}

TEST(SsdpFind, NoAnswerIsAnEmptyList) {
  FakeResponder responder({});
  EXPECT_TRUE(ssdp_find(0.3, "127.0.0.1", responder.port()).empty());
  EXPECT_THAT(responder.received(), ElementsAre(SEARCH));
}

TEST(SsdpFind, ZeroWindowStillSendsAndReadsNothing) {
  FakeResponder responder({{0, answer("http://never/")}});
  EXPECT_TRUE(ssdp_find(0, "127.0.0.1", responder.port()).empty());
  EXPECT_TRUE(ssdp_find(-1, "127.0.0.1", responder.port()).empty());
  // With no window to wait out, ssdp_find can return before the responder's thread has read the
  // datagrams; the pause lets it record both, one from each call.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(responder.received().size(), 2u);
}

TEST(SsdpFind, ReadsOnlyTheFirst4096BytesOfADatagram) {
  std::string head = "HTTP/1.1 200 OK\r\nX: ";
  // `head` has 20 bytes, so 4072 x's bring the text to 4092. CR, LF and "LO" fill it up to 4096,
  // and the header name is cut after two letters. In `kept` the whole LOCATION line ends at byte
  // 4046, inside the limit.
  std::string cut =
      head + std::string(4096 - head.size() - 4, 'x') + "\r\nLOCATION: http://cut/\r\n";
  std::string kept = head + std::string(4000, 'x') + "\r\nLOCATION: http://kept/\r\n";
  FakeResponder responder({{0, cut}, {0, kept}});
  EXPECT_THAT(ssdp_find(0.6, "127.0.0.1", responder.port()), ElementsAre("http://kept/"));
}

TEST(SsdpFind, SendFailureIsNoNetwork) {
  // Broadcast without permission fails at the send and leaves the host.
  try {
    ssdp_find(0.1, "255.255.255.255", 1900);
    ADD_FAILURE() << "no failure";
  } catch (const CodedError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("cannot search the network: "));
    // Some reason must follow the prefix; its wording is left open.
    EXPECT_GT(std::string(e.what()).size(), std::string("cannot search the network: ").size());
    EXPECT_EQ(test::code_text(e), "no_network");
  }
}

TEST(SsdpFind, ConcurrentSearchesEachGetTheirOwnAnswers) {
  FakeResponder one({{0, answer("http://one/")}});
  FakeResponder two({{0, answer("http://two/")}});
  std::vector<std::string> a, b;
  std::thread t([&] { a = ssdp_find(0.5, "127.0.0.1", one.port()); });
  b = ssdp_find(0.5, "127.0.0.1", two.port());
  // `a` is written by the other thread and may be read only after the join.
  t.join();
  EXPECT_THAT(a, ElementsAre("http://one/"));
  EXPECT_THAT(b, ElementsAre("http://two/"));
}

}  // namespace
}  // namespace lumeway
