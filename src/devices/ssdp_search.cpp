/*
 * Sends one search request and gathers the distinct addresses that answer until the time window
 * closes. The window starts after the request has been sent, so socket set-up does not shorten it.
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
  const Ipv4Endpoint to = search_target(address, port);

  // A socket per interface facing a network (see SearchSockets).
  SearchSockets sockets(to, 2);
  if (int error = sockets.send_all(ssdp_search_datagram())) {
    throw CodedError("cannot search the network: " + std::system_category().message(error),
                     ErrorCode::no_network);
  }

  // A day bounds the window so that no value can overflow the clock.
  const double window = timeout > 0 ? std::min(timeout, 86400.0) : 0.0;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(window));
  std::vector<std::string> locations;
  std::unordered_set<std::string> seen;
  char buffer[SSDP_MAX_DATAGRAM];
  while (Clock::now() < end) {
    // The clock is tested only between receives, so a timeout of 3.0 can end near 3.5 seconds.
    auto datagram = sockets.receive(buffer, sizeof buffer, SSDP_RECEIVE_WAIT);
    if (!datagram) continue;
    auto location = ssdp_answer_location(std::string_view(buffer, datagram->size));
    // A full list does not end the search early; further answers are read and dropped.
    if (!location || locations.size() >= SSDP_MAX_LOCATIONS) continue;
    // The set takes its own copy before the string is moved into the list.
    if (seen.insert(*location).second) locations.push_back(std::move(*location));
  }
  return locations;
}

}  // namespace lumeway
