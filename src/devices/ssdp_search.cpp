/*
 * Sends one search and gathers the distinct description addresses that come back, in order of
 * first answer. A loop on the steady clock either resends the search when a copy is due or waits
 * for one datagram, and a final pass drains what is already queued when the window closes. Both
 * feed the same lambda, which parses, bounds and removes duplicates.
 */
#include "devices/ssdp_search.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "base/coded_error.h"
#include "devices/search_sockets.h"
#include "devices/ssdp_message.h"

namespace lumeway {

std::vector<std::string> ssdp_find(double timeout, const std::string& address, std::uint16_t port) {
  using Clock = std::chrono::steady_clock;
  using Seconds = std::chrono::duration<double>;
  const Ipv4Endpoint to = search_target(address, port);

  // A socket per interface facing a network (see SearchSockets).
  SearchSockets sockets(to, 2);
  const auto start = Clock::now();
  if (int error = sockets.send_all(ssdp_search_datagram())) {
    throw CodedError("cannot search the network: " + std::system_category().message(error),
                     ErrorCode::no_network);
  }

  // A day bounds the window so that no value can overflow the clock.
  const double window = timeout > 0 ? std::min(timeout, 86400.0) : 0.0;
  const auto end = start + std::chrono::duration_cast<Clock::duration>(Seconds(window));
  std::size_t resends = 0;  // the SSDP_RESEND_AT entries done
  std::vector<std::string> locations;
  std::unordered_set<std::string> seen;
  char buffer[SSDP_MAX_DATAGRAM];
  auto take = [&](std::size_t size) {
    auto location = ssdp_answer_location(std::string_view(buffer, size));
    // The limit is tested before the insert, so a full list also stops `seen` from growing.
    if (!location || locations.size() >= SSDP_MAX_LOCATIONS) return;
    if (seen.insert(*location).second) locations.push_back(std::move(*location));
  };

  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    double wait = std::min(SSDP_RECEIVE_WAIT, Seconds(end - now).count());
    // An entry at or past the end of the window is never sent: a window of 2.0 resends at 1.0
    // only.
    if (resends < std::size(SSDP_RESEND_AT) && SSDP_RESEND_AT[resends] < window) {
      const double due = SSDP_RESEND_AT[resends] - Seconds(now - start).count();
      if (due <= 0) {
        // The first send reached the network; a failure now only loses this copy.
        sockets.send_all(ssdp_search_datagram());
        ++resends;
        continue;
      }
      // Waking at the due time keeps the resend punctual. At 0.8 s into a 3 s window, `wait`
      // starts as 0.5 and `due` is 0.2, so the receive lasts at most 0.2 s.
      wait = std::min(wait, due);
    }
    if (auto datagram = sockets.receive(buffer, sizeof buffer, wait)) take(datagram->size);
  }
  if (window > 0) {
    for (std::size_t i = 0; i < SSDP_MAX_LATE_READS; ++i) {
      auto datagram = sockets.receive(buffer, sizeof buffer, 0);
      if (!datagram) break;
      take(datagram->size);
    }
  }
  return locations;
}

}  // namespace lumeway
