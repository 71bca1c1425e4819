#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <limits>
#include <system_error>

#include "util/system_random.h"

namespace lumeway {

void system_random_bytes(unsigned char* out, std::size_t size) {
  // The system's preferred generator; a call takes at most a ULONG of bytes.
  constexpr std::size_t CHUNK = std::numeric_limits<ULONG>::max();
  while (size > 0) {
    std::size_t n = size < CHUNK ? size : CHUNK;
    NTSTATUS status =
        ::BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      throw std::system_error(static_cast<int>(status), std::system_category(), "no random bytes");
    }
    out += n;
    size -= n;
  }
}

}  // namespace lumeway
