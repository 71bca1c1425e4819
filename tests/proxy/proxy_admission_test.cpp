// Which connection makes room for a newcomer, at the address's cap and at
// the server's.
#include "proxy/proxy_admission.h"

#include <gtest/gtest.h>

namespace lumeway {
namespace {

using Clock = std::chrono::steady_clock;

// Runs admit_connection over lists of open connections and checks both the verdict and the id to
// close for a newcomer. A full address may give up only its own connections, a full server those
// of any address, and a responding one is never given up. When nothing can be given up, the
// newcomer is refused and no id comes back.
TEST(ProxyAdmission, TheLongestIdleConnectionThatIsNotRespondingGoes) {
  const Clock::time_point t0{};
  // Seconds after a fixed start, so no real clock is involved; a smaller number means idle for
  // longer.
  auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  const std::vector<OpenConnection> open = {
      {1, "10.0.0.5", false, at(30)},
      {2, "10.0.0.5", true, at(1)},  // responding: stays
      {3, "10.0.0.5", false, at(20)},
      {4, "10.0.0.9", false, at(5)},
  };
  struct Case {
    const char* name;
    std::vector<OpenConnection> open;
    const char* peer;
    std::size_t per_address, total;
    bool admit;
    std::optional<std::uint64_t> close;
  };
  const Case cases[] = {
      {"room everywhere", open, "10.0.0.5", 4, 8, true, std::nullopt},
      {"address full: its own longest idle", open, "10.0.0.5", 3, 8, true, 3},
      {"server full: the longest idle of all", open, "10.0.0.7", 3, 4, true, 4},
      {"address full, all of it responding",
       {{1, "10.0.0.5", true, at(1)}, {2, "10.0.0.9", false, at(2)}},
       "10.0.0.5",
       1,
       8,
       false,
       std::nullopt},
      {"server full, all responding",
       {{1, "10.0.0.5", true, at(1)}, {2, "10.0.0.9", true, at(2)}},
       "10.0.0.7",
       4,
       2,
       false,
       std::nullopt},
      {"another address is not touched for a full one",
       {{1, "10.0.0.5", true, at(9)}, {2, "10.0.0.9", false, at(1)}},
       "10.0.0.5",
       1,
       8,
       false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Admission a = admit_connection(c.open, c.peer, c.per_address, c.total);
    EXPECT_EQ(a.admit, c.admit);
    EXPECT_EQ(a.close, c.close);
  }
  // Holds up to 31 per address (62 < 64), so two addresses at their caps still leave places for a
  // third.
  EXPECT_LT(MAX_CONNECTIONS_PER_ADDRESS * 2, std::size_t{64}) << "well below the server's cap";
}

}  // namespace
}  // namespace lumeway
