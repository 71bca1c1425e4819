// Upstream name lookups: a name server that never answers holds a request
// only until its deadline, and the lookups running at once are bounded.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "proxy/upstream_connection_posix.h"

namespace lumeway {
namespace {

using namespace std::chrono_literals;

// A resolver that answers only once released, counting its calls.
class HeldResolver {
 public:
  UpstreamAddressCache::Addresses resolve(const std::string&, int port) {
    std::unique_lock<std::mutex> held(lock_);
    ++calls_;
    released_.wait(held, [&] { return open_; });
    sockaddr_storage address{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    v4.sin_addr.s_addr = htonl(0x7f000001);
    return {address};
  }
  void release() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    released_.notify_all();
  }
  int calls() {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }

 private:
  std::mutex lock_;
  std::condition_variable released_;
  bool open_ = false;
  int calls_ = 0;
};

TEST(UpstreamAddressCache, ALookupThatNeverAnswersEndsAtTheDeadlineAndRunningOnesAreBounded) {
  HeldResolver resolver;
  UpstreamAddressCache cache(
      [&](const std::string& host, int port) { return resolver.resolve(host, port); });
  auto started = SteadyClock::now();
  EXPECT_TRUE(cache.lookup("name0.test", 80, started + 200ms).empty());
  auto took = SteadyClock::now() - started;
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 2s);

  // The same name again joins the lookup still running; other names start
  // their own up to the bound, and one more waits for a free place.
  EXPECT_TRUE(cache.lookup("name0.test", 80, SteadyClock::now() + 50ms).empty());
  for (std::size_t i = 1; i < UpstreamAddressCache::MAX_LOOKUPS_AT_ONCE; ++i) {
    EXPECT_TRUE(
        cache.lookup("name" + std::to_string(i) + ".test", 80, SteadyClock::now() + 50ms).empty());
  }
  started = SteadyClock::now();
  EXPECT_TRUE(cache.lookup("one-more.test", 80, started + 200ms).empty());
  EXPECT_LT(SteadyClock::now() - started, 2s);
  for (int i = 0; i < 100 && resolver.calls() < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(resolver.calls(), static_cast<int>(UpstreamAddressCache::MAX_LOOKUPS_AT_ONCE));

  // The late answer is kept: the next request has it at once.
  resolver.release();
  UpstreamAddressCache::Addresses found;
  for (int i = 0; i < 100 && found.empty(); ++i) {
    found = cache.lookup("name0.test", 80, SteadyClock::now() + 50ms);
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].ss_family, AF_INET);
  EXPECT_EQ(resolver.calls(), static_cast<int>(UpstreamAddressCache::MAX_LOOKUPS_AT_ONCE));
  // A name that waited for a place now gets one.
  EXPECT_EQ(cache.lookup("one-more.test", 80, SteadyClock::now() + 2s).size(), 1u);
}

}  // namespace
}  // namespace lumeway
