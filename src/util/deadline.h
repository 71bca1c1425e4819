// Deadlines on the steady clock, so that a change of the wall clock can
// neither cut a wait short nor stretch it.
#pragma once

#include <chrono>
#include <cmath>

namespace lumeway {

using SteadyClock = std::chrono::steady_clock;

// Now plus `seconds`; a wait that is not positive (or not a number) is due at
// once, and a huge one is capped at a year so the sum cannot overflow.
inline SteadyClock::time_point deadline_in(double seconds) {
  if (!(seconds > 0)) return SteadyClock::now();
  seconds = std::fmin(seconds, 86400.0 * 365);
  return SteadyClock::now() +
         std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace lumeway
