/*
 * Checks how pick_rendition chooses one video variant: it keeps those whose shorter side fits the
 * cap, takes the highest bitrate among them, and falls back to the lowest bitrate when none fits.
 * The table covers the choice itself, and the later tests cover the identity of the result, the
 * default cap and the empty list.
 */
#include "resolver/rendition_choice.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace lumeway {
namespace {

Rendition v(const char* url, double bitrate, long long w, long long h) {
  return Rendition{url, bitrate, w, h};
}

TEST(PickRendition, Table) {
  struct Case {
    const char* name;
    std::vector<Rendition> variants;
    int cap;
    std::string chosen;
  };
  // The shorter side is compared with the cap, whatever the orientation: 1080x1920 has 1080 and
  // fails a cap of 720, while 1280x720 has exactly 720 and passes. A side of 0 means the size is
  // unknown, which passes, and a cap of 0 means no limit.
  const Case cases[] = {
      {"portrait over the cap loses despite its bitrate",
       {v("720p", 950000, 720, 1280), v("1080p", 2176000, 1080, 1920)},
       720,
       "720p"},
      {"landscape short side equal to the cap passes",
       {v("small", 256000, 320, 180), v("hd", 2176000, 1280, 720)},
       720,
       "hd"},
      {"all over the cap: lowest bitrate",
       {v("a", 5000, 1080, 1920), v("b", 3000, 1440, 2560), v("c", 4000, 2160, 3840)},
       720,
       "b"},
      {"all over the cap: first of equal lowest",
       {v("a", 3000, 1080, 1920), v("b", 3000, 1440, 2560)},
       720,
       "a"},
      {"unknown size passes any cap and wins on bitrate",
       {v("hd", 2000, 720, 1280), v("unknown", 9000, 0, 0)},
       480,
       "unknown"},
      {"one side unknown counts as unknown",
       {v("sd", 2000, 360, 640), v("half", 9000, 4000, 0)},
       480,
       "half"},
      {"equal bitrate in the pool: first in list",
       {v("first", 1000, 320, 180), v("second", 1000, 180, 320)},
       720,
       "first"},
      {"size never breaks a tie",
       {v("small", 1000, 320, 180), v("big", 1000, 640, 360)},
       720,
       "small"},
      {"no cap: highest bitrate",
       {v("a", 1000, 320, 180), v("b", 8000, 2160, 3840), v("c", 2000, 720, 1280)},
       0,
       "b"},
      {"single rendition whatever the cap", {v("only", 1, 2160, 3840)}, 144, "only"},
      {"zero bitrate candidates still chosen", {v("a", 0, 0, 0), v("b", 0, 0, 0)}, 720, "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_rendition(c.variants, c.cap).url, c.chosen) << c.name;
  }
}

TEST(PickRendition, ReturnsTheRecordItselfAndDefaultsToNoCap) {
  std::vector<Rendition> variants{v("a", 1000, 320, 180), v("b", 8000, 2160, 3840)};
  // Comparing addresses shows that the result refers into the caller's vector, so it must not be
  // used after that vector is gone.
  EXPECT_EQ(&pick_rendition(variants, 720), &variants[0]);
  EXPECT_EQ(&pick_rendition(variants), &variants[1]);
}

TEST(PickRendition, EmptyListIsRefused) {
  EXPECT_THROW(pick_rendition({}, 720), std::invalid_argument);
}

}  // namespace
}  // namespace lumeway
