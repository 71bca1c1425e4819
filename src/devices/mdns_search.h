// Multicast DNS search for Google Cast receivers.
//
// Use:
//  1. `mdns_find()` sends the query to the mDNS group from an unbound socket,
//     so responders answer it by unicast to that socket, repeats it about once
//     a second and returns one record per receiver after the window.
//  2. Tests aim it at another address and port, or drive `run_mdns_search`
//     with a fake transport and clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumeway {

inline constexpr const char* MDNS_GROUP = "224.0.0.251";
inline constexpr std::uint16_t MDNS_PORT = 5353;
inline constexpr double MDNS_RESEND_AFTER = 1.0;  // seconds since the last send
inline constexpr double MDNS_RECEIVE_WAIT = 0.4;  // seconds per datagram wait
inline constexpr std::size_t MDNS_MAX_DATAGRAM = 9000;

// One Cast device record of a search.
struct CastRecord {
  std::string location;  // "cast://<ip>:<port>"
  std::string name;
  std::string ip;
  std::string model;          // "" when none
  std::optional<bool> video;  // null when unknown
  bool operator==(const CastRecord&) const = default;
};

// The Cast receivers that answered within `timeout` seconds. A failed send
// ends the search early with what was gathered; failing to open the socket or
// to receive throws. Tests aim it at another address and port.
std::vector<CastRecord> mdns_find(double timeout = 2.5, const std::string& address = MDNS_GROUP,
                                  std::uint16_t port = MDNS_PORT);

struct MdnsDatagram {
  std::vector<std::uint8_t> bytes;  // at most MDNS_MAX_DATAGRAM
  std::string sender;               // source IPv4 address, dotted decimal
};

// Where the search sends its query and reads answers.
class MdnsTransport {
 public:
  virtual ~MdnsTransport() = default;
  // Sends the query; false when the send failed.
  virtual bool send(std::span<const std::uint8_t> query) = 0;
  // One datagram, waiting at most MDNS_RECEIVE_WAIT; nullopt when none came.
  // Throws on any other failure.
  virtual std::optional<MdnsDatagram> receive() = 0;
};

// The search loop over `transport`; `now` gives monotonic seconds.
std::vector<CastRecord> run_mdns_search(MdnsTransport& transport, double timeout,
                                        const std::function<double()>& now);

}  // namespace lumeway
