#include "base/coded_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumeway {
namespace {

// The words replies carry, and the proxy's control answer carries back to
// the host: each names its code and nothing else does.
TEST(ErrorCodeText, EveryWordNamesItsCode) {
  const std::vector<std::pair<ErrorCode, std::string>> table = {
      {ErrorCode::bad_request, "bad_request"},
      {ErrorCode::no_device, "no_device"},
      {ErrorCode::device_unreachable, "device_unreachable"},
      {ErrorCode::device_unsupported, "device_unsupported"},
      {ErrorCode::playback_failed, "playback_failed"},
      {ErrorCode::nothing_playing, "nothing_playing"},
      {ErrorCode::no_network, "no_network"},
      {ErrorCode::unsupported_site, "unsupported_site"},
      {ErrorCode::source_error, "source_error"},
      {ErrorCode::no_video, "no_video"},
      {ErrorCode::offline, "offline"},
  };
  for (const auto& [code, word] : table) {
    EXPECT_EQ(error_code_text(code), word);
    EXPECT_EQ(error_code_named(word), code) << word;
  }
  for (std::string other : {"", "Bad_Request", "bad_request ", "ok", "playback"}) {
    EXPECT_EQ(error_code_named(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace lumeway
