// Reading DNS messages (the answers to the Cast search): names with
// compression pointers and the resource records the search uses.
//
// Pure functions over a byte span. A malformed message throws DnsFormatError;
// nothing is ever read outside the span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace lumeway {

inline constexpr std::uint16_t DNS_TYPE_A = 1;
inline constexpr std::uint16_t DNS_TYPE_PTR = 12;
inline constexpr std::uint16_t DNS_TYPE_TXT = 16;
inline constexpr std::uint16_t DNS_TYPE_SRV = 33;

// Compression pointers followed within one name. A name of at most
// MAX_NAME_OCTETS needs far fewer; more means the pointers loop.
inline constexpr int MAX_NAME_POINTERS = 128;
// Longest name in wire form (length bytes, labels and the final zero byte),
// as DNS allows. It also keeps a few bytes of pointers from expanding into
// huge names.
inline constexpr std::size_t MAX_NAME_OCTETS = 255;

class DnsFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DnsPtr {
  std::string target;
  bool operator==(const DnsPtr&) const = default;
};
struct DnsSrv {
  std::uint16_t port = 0;
  std::string target;
  bool operator==(const DnsSrv&) const = default;
};
// TXT key/value pairs; keys are kept exactly as sent, letter case included.
using DnsTxt = std::map<std::string, std::string>;
struct DnsA {
  std::string address;  // dotted decimal
  bool operator==(const DnsA&) const = default;
};

// One resource record: owner name, type and the value for the types above
// (std::monostate for any other type).
struct DnsRecord {
  std::string name;
  std::uint16_t type = 0;
  std::variant<std::monostate, DnsPtr, DnsSrv, DnsTxt, DnsA> value;
  bool operator==(const DnsRecord&) const = default;
};

// The name starting at `off`, following compression pointers, as labels
// joined by "." (UTF-8, invalid bytes replaced; the root is ""), and the
// offset of the field after the name.
std::pair<std::string, std::size_t> dns_name(std::span<const std::uint8_t> data, std::size_t off);

// The answer, authority and additional records of one whole message, in
// message order. Question entries are skipped.
std::vector<DnsRecord> dns_records(std::span<const std::uint8_t> data);

}  // namespace lumeway
