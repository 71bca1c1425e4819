// Writes DNS messages byte by byte for the DNS and Cast search tests,
// including malformed ones.
#pragma once

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumeway::testing_dns {

using Bytes = std::vector<std::uint8_t>;

// Appends in wire order and returns itself for chaining. Nothing is checked against the rest:
// section counts, RDLENGTH and pointer offsets are whatever the caller gives, which is how
// malformed messages are made. After header() the next byte is at offset 12.
class DnsBuilder {
 public:
  // Header with the given section counts; ID and flags as a response.
  DnsBuilder& header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0,
                     std::uint16_t flags = 0x8400) {
    return u16(0).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
  }
  DnsBuilder& u8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  // High byte first, as DNS requires: 0x8400 becomes 84 00.
  DnsBuilder& u16(std::uint16_t v) { return u8(v >> 8).u8(v & 0xFF); }
  DnsBuilder& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
  DnsBuilder& raw(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  // The length is written unchecked as one byte, so labels over 63 bytes can be made; above 255 it
  // would wrap.
  DnsBuilder& label(std::string_view text) { return u8(text.size()).raw(text); }
  // Two top bits mark a pointer and 14 bits are left for the offset: 126 becomes C0 7E.
  DnsBuilder& pointer(std::uint16_t offset) { return u8(0xC0 | offset >> 8).u8(offset & 0xFF); }
  // A dotted name written as plain labels and the final zero byte.
  DnsBuilder& name(std::string_view dotted) {
    // "a.bc" becomes 1 a 2 b c 0, and an empty name just the zero byte.
    while (!dotted.empty()) {
      auto dot = dotted.find('.');
      label(dotted.substr(0, dot));
      dotted = dot == std::string_view::npos ? "" : dotted.substr(dot + 1);
    }
    return u8(0);
  }
  // Type, class, TTL and RDLENGTH after an owner name already written.
  DnsBuilder& fixed(std::uint16_t type, std::uint16_t rdlength, std::uint32_t ttl = 120,
                    std::uint16_t cls = 1) {
    return u16(type).u16(cls).u32(ttl).u16(rdlength);
  }
  DnsBuilder& question(std::string_view dotted) { return name(dotted).u16(12).u16(1); }

  DnsBuilder& ptr(std::string_view owner, std::string_view target, std::uint32_t ttl = 4500) {
    name(owner).fixed(12, static_cast<std::uint16_t>(wire_size(target)), ttl);
    return name(target);
  }
  DnsBuilder& srv(std::string_view owner, std::uint16_t port, std::string_view target) {
    // Priority, weight and port take two bytes each, hence 6 before the target.
    name(owner).fixed(33, static_cast<std::uint16_t>(6 + wire_size(target)));
    return u16(0).u16(0).u16(port).name(target);
  }
  DnsBuilder& txt(std::string_view owner, const std::vector<std::string>& strings) {
    std::size_t size = 0;
    for (const auto& s : strings) size += 1 + s.size();
    name(owner).fixed(16, static_cast<std::uint16_t>(size), 4500);
    for (const auto& s : strings) label(s);
    return *this;
  }
  DnsBuilder& a(std::string_view owner, std::initializer_list<std::uint8_t> address) {
    // RDLENGTH stays 4 however many address bytes are passed.
    name(owner).fixed(1, 4);
    for (auto b : address) u8(b);
    return *this;
  }

  std::size_t size() const { return bytes_.size(); }
  Bytes bytes() const { return bytes_; }

  // Must agree with name(), or RDLENGTH is wrong. Dots turn into length bytes, and the first
  // length and the final zero add two: "a.bc" gives 4 + 2 = 6. A trailing dot would be counted one
  // too high.
  static std::size_t wire_size(std::string_view dotted) {
    return dotted.empty() ? 1 : dotted.size() + 2;
  }

 private:
  Bytes bytes_;
};

// A file that cannot be opened gives an empty vector, not an exception.
inline Bytes read_fixture(const std::string& file) {
  std::ifstream in(std::string(LUMEWAY_SOURCE_DIR) + "/tests/devices/fixtures/" + file,
                   std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace lumeway::testing_dns
