// Post data from X is outside input: the walk must fail cleanly, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/coded_error.h"
#include "resolver/syndication_walk.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    lumeway::ResolvedVideo video = lumeway::video_from_answer(text);
    if (video.variants.empty() || video.title.empty()) __builtin_trap();
    for (const auto& v : video.variants) {
      if (v.url.empty() || v.w < 0 || v.h < 0) __builtin_trap();
    }
  } catch (const lumeway::CodedError&) {
  } catch (const lumeway::MalformedPost&) {
  } catch (const lumeway::JsonParseError&) {
  }
  // Any other exception escapes and is reported as a finding.
  return 0;
}
