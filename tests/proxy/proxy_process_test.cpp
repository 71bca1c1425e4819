// The proxy process: one owner per data folder, its control connections,
// and hosts that find, share and replace it (the real program).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/coded_error.h"
#include "base/log.h"
#include "net/local_channel.h"
#include "proxy/proxy_client.h"
#include "proxy/proxy_control.h"
#include "proxy/proxy_process.h"
#include "support/error_code.h"
#include "support/host_process.h"
#include "util/process_spawn.h"

namespace lumeway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts five seconds from each call, so it has to be called anew for every read or write. The
// steady clock keeps changes of the system time out of it.
Deadline soon() { return std::chrono::steady_clock::now() + 5s; }

// Gives each test a data folder and names it in the environment, which the proxy processes started
// from here inherit. The pid in the lock file is how the tests tell which process owns the folder.
class ProxyProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_temp_dir("lumeway-proxy-process");
    ::setenv("LUMEWAY_DATA_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    long pid = proxy_pid();
    // The guards matter: kill() with 0 or a negative pid reaches whole groups of processes, 1 is
    // init, and the lock names the test itself when a test claimed the endpoint. SIGKILL also ends
    // a proxy that was stopped with SIGSTOP.
    if (pid > 1 && pid != static_cast<long>(::getpid())) ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::unsetenv("LUMEWAY_DATA_DIR");
    // With an error code, a folder that cannot be removed does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Gives 0 when the lock file is missing or empty, which callers treat as no proxy.
  long proxy_pid() const {
    std::ifstream in(dir_ / PROXY_LOCK_NAME);
    long pid = 0;
    in >> pid;
    return pid;
  }
  static std::string port_of(const std::string& url) {
    auto colon = url.rfind(':');
    return url.substr(colon + 1, url.find('/', colon) - colon - 1);
  }
  fs::path dir_;
  // Takes a function, not a path, because this member is built before SetUp() fills dir_.
  LogFile log_file_{[this] { return dir_; }};
};

TEST_F(ProxyProcessTest, OneOwnerPerFolderAndStaleSocketsAreReplaced) {
  auto first = claim_proxy_endpoint(dir_);
  ASSERT_TRUE(first);
  // Even a second claim from the same process comes back empty.
  EXPECT_FALSE(claim_proxy_endpoint(dir_)) << "the lock is held";
  EXPECT_EQ(proxy_pid(), static_cast<long>(::getpid()));
  // Read and write for the owner only, so other users cannot connect.
  EXPECT_EQ(fs::status(dir_ / PROXY_SOCKET_NAME).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NO_THROW(connect_local(dir_ / PROXY_SOCKET_NAME));

  first.reset();  // the owner died; its socket file stays behind
  ASSERT_TRUE(fs::exists(dir_ / PROXY_SOCKET_NAME));
  try {
    connect_local(dir_ / PROXY_SOCKET_NAME);
    ADD_FAILURE() << "a stale socket accepted";
  } catch (const std::system_error& e) {
    // Refused, not "no such file": the path exists but nobody listens behind it.
    EXPECT_EQ(e.code().value(), ECONNREFUSED);
  }
  // The leftover socket file must not block the new owner, although binding to an existing path
  // fails by itself.
  auto second = claim_proxy_endpoint(dir_);
  ASSERT_TRUE(second);
  EXPECT_NO_THROW(connect_local(dir_ / PROXY_SOCKET_NAME));
}

TEST_F(ProxyProcessTest, EachControlConnectionGetsOneBoundedAnswer) {
  auto endpoint = claim_proxy_endpoint(dir_);
  ASSERT_TRUE(endpoint);
  LanProxyOptions options;
  double now = 1000;
  // Reads the local variable by reference, so the test moves the proxy's time by assigning to now.
  options.clock = [&now] { return now; };
  LanProxy proxy(options);
  // Sends `text`, serves the connection, returns the answer line or "closed".
  auto exchange = [&](const std::string& text) {
    // One thread can play both ends because the kernel completes the connection in the listener's
    // queue before it is accepted.
    UniqueFd client = connect_local(dir_ / PROXY_SOCKET_NAME);
    UniqueFd served = accept_local(endpoint->listener, 5000ms);
    // Nobody reads yet, so the text has to fit the socket's buffer. Shutting down the writing side
    // afterwards lets the server see the end of input instead of waiting for its timeout.
    write_all(client.get(), text, soon());
    ::shutdown(client.get(), SHUT_WR);
    serve_control_connection(served.get(), proxy);
    // Closing the served end turns a missing answer into PeerClosed at once; otherwise read_line()
    // would wait out its deadline.
    served.reset();
    try {
      return read_line(client.get(), MAX_CONTROL_BYTES, soon());
    } catch (const PeerClosed&) {
      return std::string("closed");
    }
  };

  // Moves on from 1000, so that finding 1050 in last() proves the registration itself set it.
  now = 1050;
  ControlAnswer ok = parse_control_answer(
      exchange(control_request_line({"http://127.0.0.1:9/v.mp4", "127.0.0.1"})));
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_TRUE(ok.url.starts_with("http://127.0.0.1:")) << ok.url;
  EXPECT_EQ(proxy.last(), 1050) << "a registration keeps the process up for a device to come";

  ControlAnswer refused =
      parse_control_answer(exchange(control_request_line({"ftp://x/v.mp4", "127.0.0.1"})));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.code, "bad_request");

  // A complete line with the wrong contents still gets an answer, unlike the two below, where no
  // complete line within the limit arrives.
  ControlAnswer garbage = parse_control_answer(exchange("{\"upstream\": 1}\n"));
  EXPECT_EQ(garbage.code, "bad_request");

  EXPECT_EQ(exchange(std::string(MAX_CONTROL_BYTES + 10, 'x')), "closed")
      << "an endless line is cut off unanswered";
  EXPECT_EQ(exchange("{\"upstream\": \"http://x\""), "closed") << "no line at all";
}

TEST_F(ProxyProcessTest, RacingHostsShareOneProxyProcessAndAKilledOneIsReplaced) {
  ProxyClient hosts(dir_, LUMEWAY_HOST_BINARY);
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 4; ++i) {
    // std::launch::async forces real threads; deferred calls would run one after another in get()
    // and never race.
    calls.push_back(std::async(std::launch::async, [&hosts] {
      return hosts.proxy_url_for("http://127.0.0.1:9/v.mp4", "127.0.0.1").url;
    }));
  }
  // Equal ports collapse in the set, so one element means that all four calls reached the same
  // server.
  std::set<std::string> ports;
  for (auto& call : calls) ports.insert(port_of(call.get()));
  EXPECT_EQ(ports.size(), 1u) << "one proxy process, one server";
  long first = proxy_pid();
  ASSERT_GT(first, 1);
  // Signal 0 delivers nothing and only checks that the process exists.
  EXPECT_EQ(::kill(static_cast<pid_t>(first), 0), 0);
  EXPECT_EQ(port_of(hosts.proxy_url_for("http://127.0.0.1:9/w.mp4", "127.0.0.1").url),
            *ports.begin())
      << "a later host reuses it";
  EXPECT_EQ(proxy_pid(), first);

  ::kill(static_cast<pid_t>(first), SIGKILL);
  // The kill released the lock but left the socket file behind, so this call has to notice the
  // dead owner and start another.
  std::string url = hosts.proxy_url_for("http://127.0.0.1:9/v.mp4", "127.0.0.1").url;
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  EXPECT_NE(proxy_pid(), first) << "a new process took over";
}

TEST_F(ProxyProcessTest, ACastWhileTheProxyEndsIsServedByItsSuccessor) {
  ProxyClient hosts(dir_, LUMEWAY_HOST_BINARY);
  // A proxy that is ending: its socket is gone, its lock held until it exits.
  auto ending = claim_proxy_endpoint(dir_);
  ASSERT_TRUE(ending);
  // The host now finds nothing to connect to, while a new proxy cannot claim the folder either.
  fs::remove(dir_ / PROXY_SOCKET_NAME);
  auto cast = std::async(std::launch::async, [&hosts] {
    return hosts.proxy_url_for("http://127.0.0.1:9/v.mp4", "127.0.0.1").url;
  });
  // Gives the cast time to run into that state before the lock is released.
  std::this_thread::sleep_for(300ms);
  ending.reset();  // it exits
  std::string url;
  try {
    url = cast.get();
  } catch (const std::exception& e) {
    FAIL() << "the cast failed: " << e.what();
  }
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  long successor = proxy_pid();
  EXPECT_GT(successor, 1);
  // The lock first held the test's own pid, so a different one shows that a real process took
  // over.
  EXPECT_NE(successor, static_cast<long>(::getpid()));
}

TEST_F(ProxyProcessTest, AProxyThatAcceptsButNeverAnswersIsReplaced) {
  ProxyClient hosts(dir_, LUMEWAY_HOST_BINARY);
  // Only starts the proxy; the URL is of no interest.
  hosts.proxy_url_for("http://127.0.0.1:9/v.mp4", "127.0.0.1");
  // Our own proxy, stopped: it holds the lock and the kernel accepts for
  // it, but it never reads.
  const long stuck = proxy_pid();
  ASSERT_GT(stuck, 1);
  ASSERT_EQ(::kill(static_cast<pid_t>(stuck), SIGSTOP), 0);

  std::string url = hosts.proxy_url_for("http://127.0.0.1:9/v.mp4", "127.0.0.1").url;
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  EXPECT_NE(proxy_pid(), stuck);
  // Ended: gone, or a zombie that its new parent has not reaped yet.
  std::ifstream stat("/proc/" + std::to_string(stuck) + "/stat");
  std::string pid_text, name, state;
  // The file starts with the pid, the name in parentheses and the state letter. If the process is
  // already gone the file cannot be opened, the read fails and there is nothing to check.
  if (stat >> pid_text >> name >> state) {
    EXPECT_EQ(state, "Z");
  }
}

// The real proxy serves control connections side by side: one that sends
// nothing (as one whose device name resolves slowly answers nothing) keeps
// no other host waiting.
TEST_F(ProxyProcessTest, OneSlowControlConnectionHoldsUpNoOther) {
  ProxyClient hosts(dir_, LUMEWAY_HOST_BINARY);
  hosts.proxy_url_for("http://127.0.0.1:9/v.mp4", "127.0.0.1");
  const long pid = proxy_pid();
  UniqueFd quiet = connect_local(dir_ / PROXY_SOCKET_NAME);
  std::this_thread::sleep_for(100ms);  // taken up by the proxy
  auto started = std::chrono::steady_clock::now();
  hosts.proxy_url_for("http://127.0.0.1:9/w.mp4", "127.0.0.1");
  // Served one after another, this request would have to wait behind the quiet connection.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(proxy_pid(), pid);
}

// A proxy busy with one slow request (a device name that takes long to
// resolve) still answers others at once: the host waits for the slow answer
// and never takes the proxy, which may be relaying other videos, for stuck.
TEST_F(ProxyProcessTest, ASlowAnswerOfALiveProxyIsWaitedFor) {
  // The test itself plays the proxy, holding the lock and answering on the socket.
  auto endpoint = claim_proxy_endpoint(dir_);
  ASSERT_TRUE(endpoint);
  std::atomic<bool> stop{false};
  std::vector<std::thread> served;
  std::thread acceptor([&] {
    while (!stop) {
      // The short timeout returns an empty descriptor when nobody connects, so the loop looks at
      // stop about every 50 ms.
      UniqueFd fd = accept_local(endpoint->listener, 50ms);
      if (!fd) continue;
      // One thread per connection, so the slow answer does not delay the others.
      served.emplace_back([fd = std::make_shared<UniqueFd>(std::move(fd))] {
        std::string line = read_line(fd->get(), MAX_CONTROL_BYTES, soon());
        ControlAnswer answer;
        if (line.find("slow.example") != std::string::npos) {
          std::this_thread::sleep_for(2500ms);
          answer.ok = true;
          answer.url = "http://127.0.0.1:1/k.mp4";
        } else {
          // Even a refusal will do for the other requests: any prompt answer shows that the proxy
          // is alive.
          answer.error = "refused";
          answer.code = "bad_request";
        }
        write_all(fd->get(), control_answer_line(answer), soon());
      });
    }
  });
  ProxyClient hosts(dir_, LUMEWAY_HOST_BINARY);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(hosts.proxy_url_for("http://127.0.0.1:9/v.mp4", "slow.example").url,
            "http://127.0.0.1:1/k.mp4");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2500ms);
  stop = true;
  // The acceptor has to end first, since it alone appends to served; only then can the list be
  // walked and its threads joined.
  acceptor.join();
  for (auto& t : served) t.join();
  EXPECT_EQ(proxy_pid(), static_cast<long>(::getpid())) << "no other proxy was started";
  std::ifstream log(dir_ / "lumeway.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("does not answer"), std::string::npos) << text;
}

TEST_F(ProxyProcessTest, WithoutAProgramToStartTheCastFails) {
  // An empty program path, and no proxy running in the fresh folder, so there is neither one to
  // reuse nor one to start.
  ProxyClient hosts(dir_, "");
  try {
    hosts.proxy_url_for("http://127.0.0.1:9/v.mp4", "127.0.0.1").url;
    ADD_FAILURE() << "no failure";
  } catch (const CodedError& e) {
    EXPECT_EQ(test::code_text(e), "playback_failed");
  }
  std::ifstream log(dir_ / "lumeway.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // The caller gets a general error code, and the log names the cause.
  EXPECT_NE(text.find("cannot start the LAN proxy: no program to start the LAN proxy from"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace lumeway
