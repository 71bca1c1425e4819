// What one Cast search gathers, and the Cast device records made from it.
//
// Use:
//  1. Feed each datagram with its source address to `add_datagram`.
//  2. `cast_records()` lists one record per "_googlecast._tcp.local" instance
//     that has an address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "devices/device.h"
#include "devices/dns_reader.h"
#include "devices/mdns_search.h"

namespace lumeway {

inline constexpr const char* CAST_SERVICE = "_googlecast._tcp.local";
// Records kept per search. Far above what real receivers send; it bounds the
// memory a flood of answers can take within the window.
inline constexpr std::size_t MAX_SEARCH_RECORDS = 10000;

class MdnsAnswers {
 public:
  // Reads one datagram that came from `sender` (dotted decimal). A malformed
  // datagram, or one that would pass MAX_SEARCH_RECORDS, is dropped whole;
  // returns whether it was taken.
  bool add_datagram(std::span<const std::uint8_t> datagram, const std::string& sender);

  // Every record taken, in order of arrival.
  const std::vector<DnsRecord>& records() const { return records_; }
  // PTR target -> source address of the latest datagram that named it.
  const std::map<std::string, std::string>& senders() const { return senders_; }

  // One record per Cast instance with a known address, in order of first
  // mention.
  std::vector<CastRecord> cast_records() const;

 private:
  std::vector<DnsRecord> records_;
  std::map<std::string, std::string> senders_;
};

// Bit 0 of the "ca" capability field: video output. nullopt when "ca" is
// missing or not a decimal integer.
std::optional<bool> cast_has_video(const DnsTxt& txt);

}  // namespace lumeway
