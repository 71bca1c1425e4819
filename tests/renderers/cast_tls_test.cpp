// The Cast TLS stream against the loopback servers of
// tests/tools/http_test_servers.py. Their ports come in LUMEWAY_TEST_*
// (scripts/windows-tests.sh starts them for the Windows run) or, in the
// ctest run of this tree, from the ports file in LUMEWAY_TEST_SERVERS_DIR,
// which a ctest fixture starts. Without them the tests fail: a run without
// the servers cannot pass for one that tested the stream.
#include "renderers/cast_tls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "net/udp_socket.h"

namespace lumeway {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Ports {
  std::uint16_t cast_tls, silent, full, closed, http;
};

std::optional<Ports> ports_from_environment() {
  auto get = [](const char* name) -> int {
    const char* value = std::getenv(name);
    return value ? std::atoi(value) : 0;
  };
  int values[] = {get("LUMEWAY_TEST_CAST_TLS_PORT"), get("LUMEWAY_TEST_SILENT_PORT"),
                  get("LUMEWAY_TEST_FULL_PORT"), get("LUMEWAY_TEST_CLOSED_PORT"),
                  get("LUMEWAY_TEST_HTTP_PORT")};
  if (const char* dir = std::getenv("LUMEWAY_TEST_SERVERS_DIR");
      dir && std::all_of(std::begin(values), std::end(values), [](int v) { return v == 0; })) {
    // "http https closed cast_tls silent full"
    std::ifstream file(std::string(dir) + "/ports");
    int https = 0;
    file >> values[4] >> https >> values[3] >> values[0] >> values[1] >> values[2];
  }
  for (int v : values) {
    if (v <= 0 || v > 65535) return std::nullopt;
  }
  auto port = [](int v) { return static_cast<std::uint16_t>(v); };
  return Ports{port(values[0]), port(values[1]), port(values[2]), port(values[3]), port(values[4])};
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ends the stream if a test still waits on it after `limit`, so that a
// server that stops answering fails the test instead of hanging it.
class Watchdog {
 public:
  Watchdog(CastTlsStream& stream, std::chrono::seconds limit)
      : thread_([this, &stream, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) stream.shutdown();
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

class CastTls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = ports_from_environment();
    if (!found) {
      FAIL() << "no test servers: run these tests with ctest (its fixture starts "
                "tests/tools/http_test_servers.py) or scripts/windows-tests.sh";
    }
    ports = *found;
  }

  // A stream to the TLS server, which then behaves as `mode` says.
  std::unique_ptr<CastTlsStream> open(char mode, double write_stall = 10) const {
    auto stream = CastTlsStream::connect("127.0.0.1", ports.cast_tls, 5, 5, write_stall);
    stream->write_all(std::string(1, mode));
    return stream;
  }

  // What connect() reports for this port and these time-outs.
  static std::string connect_failure(std::uint16_t port, double connect_timeout,
                                     double handshake_timeout) {
    try {
      CastTlsStream::connect("127.0.0.1", port, connect_timeout, handshake_timeout);
    } catch (const CastTlsError& e) {
      return e.what();
    }
    return "connected";
  }

  SocketLibrary sockets_;
  Ports ports{};
};

TEST_F(CastTls, CarriesEveryByteBothWaysWhileOneThreadReadsAndAnotherWrites) {
  auto stream = open('e');
  // Every byte value, NULs included, in writes from one byte to several TLS
  // records (16 KiB each at most).
  std::string sent;
  for (std::uint32_t x = 1; sent.size() < 600 * 1024;) {
    x = x * 1103515245u + 12345u;
    sent.push_back(static_cast<char>(x >> 16));
  }
  std::string write_failure;
  std::thread writer([&] {
    const std::size_t pieces[] = {1, 100, 16384, 16385, 70000, 3};
    std::size_t off = 0;
    try {
      for (std::size_t i = 0; off < sent.size(); ++i) {
        std::size_t n = std::min(pieces[i % std::size(pieces)], sent.size() - off);
        stream->write_all(std::string_view(sent).substr(off, n));
        off += n;
      }
    } catch (const CastTlsError& e) {
      write_failure = e.what();
      stream->shutdown();
    }
  });
  std::string got, read_failure;
  {
    Watchdog watchdog(*stream, 60s);
    char buffer[5000];
    try {
      while (got.size() < sent.size()) {
        std::size_t n = stream->read_some(buffer, sizeof buffer);
        if (n == 0) break;
        got.append(buffer, n);
      }
    } catch (const CastTlsError& e) {
      read_failure = e.what();
      stream->shutdown();
    }
  }
  writer.join();
  EXPECT_EQ(write_failure, "");
  EXPECT_EQ(read_failure, "");
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the bytes came back changed";
}

TEST_F(CastTls, EndOfTheStreamReadsAsZeroWithOrWithoutATlsGoodbye) {
  // After its goodbye the server waits 2 s for ours before it closes the
  // connection: only the goodbye itself can end the read sooner.
  for (char mode : {'g', 'd'}) {
    SCOPED_TRACE(mode == 'g' ? "goodbye" : "dropped");
    auto stream = open(mode);
    Watchdog watchdog(*stream, 20s);
    auto start = Clock::now();
    std::string got;
    char buffer[64];
    for (std::size_t n; (n = stream->read_some(buffer, sizeof buffer)) > 0;) got.append(buffer, n);
    EXPECT_EQ(got, "bye");
    EXPECT_LT(seconds_since(start), 1.5);
    EXPECT_EQ(stream->read_some(buffer, sizeof buffer), 0u);
  }
}

TEST_F(CastTls, ShutdownFromAnotherThreadEndsABlockedReadAndLaterWrites) {
  auto stream = open('e');
  auto start = Clock::now();
  std::thread closer([&] {
    std::this_thread::sleep_for(300ms);
    stream->shutdown();
    stream->shutdown();  // any number of times
  });
  char buffer[64];
  std::size_t n;
  {
    Watchdog watchdog(*stream, 20s);
    n = stream->read_some(buffer, sizeof buffer);
  }
  double waited = seconds_since(start);
  closer.join();
  EXPECT_EQ(n, 0u);
  EXPECT_GE(waited, 0.25);
  EXPECT_LT(waited, 5);
  EXPECT_EQ(stream->read_some(buffer, sizeof buffer), 0u);
  EXPECT_THROW(stream->write_all("more"), CastTlsError);
}

TEST_F(CastTls, WriteToADeviceThatTakesNothingFailsAfterTheStallTime) {
  auto stream = open('q', 0.5);
  const std::string block(1 << 20, 'x');
  auto start = Clock::now();
  std::string failure;
  try {
    // More than both sockets' buffers hold; bounded in case they hold it all.
    for (int i = 0; i < 256 && seconds_since(start) < 60; ++i) stream->write_all(block);
  } catch (const CastTlsError& e) {
    failure = e.what();
  }
  EXPECT_EQ(failure, "write timed out: the device takes no data");
}

TEST_F(CastTls, ConnectFailuresSayWhy) {
  struct Case {
    const char* what;
    std::uint16_t port;
    double connect_timeout, handshake_timeout;
    std::string expected_start;  // of the message
    double min_seconds;
  };
  const Case cases[] = {
      {"nothing listens", ports.closed, 10, 5, "", 0},
      {"never accepted", ports.full, 0.5, 5, "timed out", 0.5},
      {"accepted, never answers", ports.silent, 5, 0.5, "TLS handshake timed out", 0.5},
      {"not TLS", ports.http, 5, 5, "TLS handshake failed: ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto start = Clock::now();
    std::string failure = connect_failure(c.port, c.connect_timeout, c.handshake_timeout);
    double took = seconds_since(start);
    EXPECT_NE(failure, "connected");
    EXPECT_EQ(failure.rfind(c.expected_start, 0), 0u) << failure;
    EXPECT_GE(took, c.min_seconds * 0.95);
    EXPECT_LT(took, c.min_seconds + 5);
  }
  // A refused connection names the system's error, not a time-out.
  std::string refused = connect_failure(ports.closed, 10, 5);
  EXPECT_NE(refused.find("refused"), std::string::npos) << refused;
}

}  // namespace
}  // namespace lumeway
