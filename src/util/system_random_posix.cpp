#include "util/system_random.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace lumeway {

void system_random_bytes(unsigned char* out, std::size_t size) {
  // getentropy gives at most 256 bytes per call and blocks only until the
  // system's pool is first seeded.
  constexpr std::size_t CHUNK = 256;
  while (size > 0) {
    std::size_t n = size < CHUNK ? size : CHUNK;
    if (getentropy(out, n) != 0) {
      throw std::system_error(errno, std::generic_category(), "no random bytes");
    }
    out += n;
    size -= n;
  }
}

}  // namespace lumeway
