/*
 * Feeds post answers, mostly stored fixtures, through the walk that ends in a ResolvedVideo and
 * checks variants, order and title. video_from_answer starts from raw text and video_from_post
 * from parsed Json, so a test can change a post before the walk; size_from_url is checked by
 * itself. Failures are told apart by exception type: JsonParseError for text that does not parse,
 * MalformedPost for a wrong shape, and CodedError with no_video when there is nothing to play.
 */
#include "resolver/syndication_walk.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/coded_error.h"

namespace lumeway {
namespace {

// A file that cannot be opened only records a failure here and gives an empty string, so the
// caller goes on and fails again at its own parse or check. The name in the message tells which
// fixture it was.
std::string fixture_text(const std::string& name) {
  std::ifstream in(std::string(LUMEWAY_SOURCE_DIR) + "/tests/resolver/fixtures/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string code_of(const CodedError& e) {
  return e.code() ? error_code_text(*e.code()) : "<none>";
}

TEST(SyndicationWalk, MediaListThenCardWithSizesAndCutTitle) {
  ResolvedVideo video = video_from_answer(fixture_text("post_media_and_card.json"));
  // ASSERT, not EXPECT: the indexing below would read past the end of a shorter list.
  ASSERT_EQ(video.variants.size(), 3u);
  const auto& v = video.variants;
  EXPECT_EQ(v[0].url, "https://video.twimg.com/ext_tw_video/1/pu/vid/avc1/320x180/low.mp4?tag=12");
  EXPECT_EQ(v[0].bitrate, 256000);
  // Width and height match the "320x180" segment of the address above.
  EXPECT_EQ(v[0].w, 320);
  EXPECT_EQ(v[0].h, 180);
  EXPECT_EQ(v[1].bitrate, 2176000);
  EXPECT_EQ(v[1].w, 1280);
  EXPECT_EQ(v[1].h, 720);
  EXPECT_EQ(v[2].url, "https://video.twimg.com/amplify_video/1/vid/avc1/720x1280/card.mp4");
  EXPECT_EQ(v[2].w, 720);
  EXPECT_EQ(v[2].h, 1280);
  // 100 code points in the post, 80 kept; "Ü" and "é" are two bytes each.
  EXPECT_EQ(video.title,
            "\xc3\x9c"
            "ber " +
                std::string(75, 'x'));
}

TEST(SyndicationWalk, QuotedPostVideoWithOuterTitle) {
  ResolvedVideo video = video_from_answer(fixture_text("post_quoted_video.json"));
  ASSERT_EQ(video.variants.size(), 1u);
  EXPECT_EQ(video.variants[0].url,
            "https://video.twimg.com/ext_tw_video/2/pu/vid/avc1/640x360/q.mp4");
  EXPECT_EQ(video.title, "Look at this");
}

TEST(SyndicationWalk, OnlyOtherContentTypesIsNoVideo) {
  // Written as try and catch because both the message and the code are checked; EXPECT_THROW would
  // see only the type. FAIL returns from the test, so a missing throw cannot pass.
  try {
    video_from_answer(fixture_text("post_streams_only.json"));
    FAIL() << "expected no_video";
  } catch (const CodedError& e) {
    EXPECT_STREQ(e.what(), "no video found in this post");
    EXPECT_EQ(code_of(e), "no_video");
  }
}

// A withheld post says so, with the code callers already branch on; so does
// a post whose only video was in a withheld quoted post.
TEST(SyndicationWalk, TombstoneIsNotAvailable) {
  const Json tombstone = parse_json(fixture_text("post_tombstone.json"));
  // Either mark is enough alone: the tombstone member without a type name, or the type name
  // without the member. The last case has ordinary outer text and the withheld post one level
  // down.
  const Json cases[] = {
      tombstone,
      Json{{"tombstone", tombstone["tombstone"]}},
      Json{{"__typename", "TweetTombstone"}},
      Json{{"text", "look"}, {"quoted_tweet", tombstone}},
  };
  for (const Json& post : cases) {
    SCOPED_TRACE(to_json_text(post).substr(0, 60));
    try {
      video_from_post(post);
      ADD_FAILURE() << "expected no_video";
    } catch (const CodedError& e) {
      EXPECT_STREQ(e.what(), "this post is not available (deleted, protected or restricted)");
      EXPECT_EQ(code_of(e), "no_video");
    }
  }
  // An empty tombstone member on a post with a video is no tombstone.
  Json post = parse_json(fixture_text("post_gif_and_amplify.json"));
  post["tombstone"] = nullptr;
  EXPECT_EQ(video_from_post(post).variants.size(), 2u);
}

TEST(SyndicationWalk, AnimatedGifAndAmplifyVideoPlayLikeVideo) {
  ResolvedVideo video = video_from_answer(fixture_text("post_gif_and_amplify.json"));
  ASSERT_EQ(video.variants.size(), 2u);
  // This address has no size segment, so only the second variant's width is checked.
  EXPECT_EQ(video.variants[0].url, "https://video.twimg.com/tweet_video/G1.mp4");
  EXPECT_EQ(video.variants[1].url,
            "https://video.twimg.com/amplify_video/2/vid/avc1/640x360/a.mp4");
  EXPECT_EQ(video.variants[1].w, 640);
  EXPECT_EQ(video.title, "gif and clip");
}

TEST(SyndicationWalk, CardTextThatIsNotJsonKeepsMediaList) {
  // A card that does not parse costs only the card; the size below comes from the variant that is
  // left.
  ResolvedVideo video = video_from_answer(fixture_text("post_broken_card.json"));
  ASSERT_EQ(video.variants.size(), 1u);
  EXPECT_EQ(video.variants[0].w, 480);
  EXPECT_EQ(video.variants[0].h, 852);
  EXPECT_EQ(video.title, "X video");
}

TEST(SyndicationWalk, AnswerThatIsNotJsonFailsWithoutCode) {
  EXPECT_THROW(video_from_answer("<html>busy</html>"), JsonParseError);
}

// One case per shape of the answer; see fixtures/make_shapes.py.
TEST(SyndicationWalk, ShapeTable) {
  Json cases = parse_json(fixture_text("syndication_shapes.json"));
  // Guards against a cut or empty table, with which the loop would pass without checking much.
  ASSERT_GT(cases.size(), 50u);
  for (const Json& c : cases) {
    const std::string name = c["name"].get<std::string>();
    const Json& expect = c["expect"];
    SCOPED_TRACE(name);
    // "expect" is either one of two words or an object with the addresses in order and,
    // optionally, the bitrates. Cases without bitrates leave them unchecked.
    if (expect == "malformed") {
      EXPECT_THROW(video_from_post(c["post"]), MalformedPost);
    } else if (expect == "no_video") {
      try {
        video_from_post(c["post"]);
        ADD_FAILURE() << "expected no_video";
      } catch (const CodedError& e) {
        EXPECT_EQ(code_of(e), "no_video");
      }
    } else {
      ResolvedVideo video;
      ASSERT_NO_THROW(video = video_from_post(c["post"]));
      std::vector<std::string> urls;
      for (const auto& v : video.variants) urls.push_back(v.url);
      EXPECT_EQ(urls, expect["urls"].get<std::vector<std::string>>());
      if (expect.contains("bitrates")) {
        std::vector<double> bitrates;
        for (const auto& v : video.variants) bitrates.push_back(v.bitrate);
        EXPECT_EQ(bitrates, expect["bitrates"].get<std::vector<double>>());
      }
    }
  }
}

TEST(SyndicationWalk, TitleFromOuterText) {
  struct Case {
    const char* extra;
    std::string title;
  };
  const std::string exactly80 = std::string(80, 'a');
  // "extra" is spliced in behind the media member, hence its leading comma. Missing, empty and
  // non-string texts all fall back to "X video". In the last case the escaped surrogate pair must
  // become one four-byte character, not two.
  const Case cases[] = {
      {"", "X video"},
      {R"(, "text": "")", "X video"},
      {R"(, "text": null)", "X video"},
      {R"(, "text": 42)", "X video"},
      {R"(, "text": ["a"])", "X video"},
      {R"(, "text": "hello \u00e9\ud83d\ude00")", "hello \xc3\xa9\xf0\x9f\x98\x80"},
  };
  const std::string video = R"("mediaDetails": [{"video_info": {"variants": [
      {"content_type": "video/mp4", "url": "https://v/a.mp4"}]}}])";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    EXPECT_EQ(video_from_answer("{" + video + c.extra + "}").title, c.title);
  }
  // 81 code points of four bytes each: the first 80 stay, none is split.
  std::string emoji81;
  for (int i = 0; i < 81; ++i) emoji81 += "\xf0\x9f\x98\x80";
  Json post = parse_json("{" + video + "}");
  post["text"] = emoji81;
  // 80 code points of 4 bytes are 320 bytes, out of 324. A cut counted in bytes would keep only 20
  // of them.
  EXPECT_EQ(video_from_post(post).title, emoji81.substr(0, 320));
  post["text"] = exactly80;
  EXPECT_EQ(video_from_post(post).title, exactly80);
}

TEST(SyndicationWalk, SizeFromFirstDimensionSegment) {
  struct Case {
    const char* url;
    long long w, h;
  };
  // A size is digits, a small "x" and digits between two slashes, and the first such segment wins.
  // 0 by 0 means none was found. Leading zeros stay decimal (0640 is 640), and a number too large
  // for long long is held at its maximum instead of wrapping.
  const Case cases[] = {
      {"https://video.twimg.com/vid/avc1/720x1280/a.mp4", 720, 1280},
      {"https://v/vid/320x180/then/1280x720/a.mp4", 320, 180},
      {"https://v/vid/a.mp4", 0, 0},
      {"https://v/vid/720x1280", 0, 0},  // no closing "/"
      {"https://v/vid/x720/1x/a.mp4", 0, 0},
      {"https://v/12/34x56/a.mp4", 34, 56},
      {"https://v/a720x1280/b/1x2/", 1, 2},  // must follow "/" directly
      {"https://v/0640x0360/a.mp4", 640, 360},
      {"https://v/720X1280/a.mp4", 0, 0},
      {"/99999999999999999999999x5/", 9223372036854775807LL, 5},
  };
  for (const auto& c : cases) {
    auto [w, h] = size_from_url(c.url);
    EXPECT_EQ(w, c.w) << c.url;
    EXPECT_EQ(h, c.h) << c.url;
  }
}

}  // namespace
}  // namespace lumeway
