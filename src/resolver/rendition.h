// One MP4 rendition of a video.
#pragma once

#include <string>
#include <vector>

namespace lumeway {

struct Rendition {
  std::string url;     // never empty
  double bitrate = 0;  // bits per second; 0 when the source gives none
  long long w = 0;     // from the address; 0 when it does not show it
  long long h = 0;
};

struct ResolvedVideo {
  std::vector<Rendition> variants;  // at least one, in the source's order
  std::string title;                // 1 to 80 characters
};

}  // namespace lumeway
