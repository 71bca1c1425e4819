/*
 * Decodes a DNS message by walking one offset from the header through the questions and then the
 * records. Names may point back into other parts of the message, so the helpers get the whole span
 * and an absolute offset, not a slice of the record. Every read is checked against the span's end,
 * and a failed check throws, which discards the records decoded so far.
 */
#include "devices/dns_reader.h"

#include <algorithm>
#include <string_view>

#include "util/utf8_text.h"

namespace lumeway {
namespace {

using Bytes = std::span<const std::uint8_t>;

std::uint8_t byte_at(Bytes data, std::size_t off, const char* what) {
  if (off >= data.size()) throw DnsFormatError(std::string("DNS message ends inside ") + what);
  return data[off];
}

std::uint16_t u16_at(Bytes data, std::size_t off, const char* what) {
  return static_cast<std::uint16_t>(byte_at(data, off, what) << 8 | byte_at(data, off + 1, what));
}

std::string text_of(Bytes bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Character strings from `rd` while they start inside the record data; a
// string longer than what is left of the message is cut at its end.
DnsTxt read_txt(Bytes data, std::size_t rd, std::size_t rdlength) {
  DnsTxt txt;
  std::size_t i = rd;
  // A length byte of 0 still advances by one, so the loop always ends. If rdlength reaches past
  // the message, the next length read throws.
  while (i < rd + rdlength) {
    std::size_t n = byte_at(data, i, "a TXT string length");
    std::size_t start = std::min(i + 1, data.size());
    std::size_t end = std::min(i + 1 + n, data.size());
    std::string text = text_of(data.subspan(start, end - start));
    // Splits at the first '=', so "md=A=B" gives key "md" and value "A=B". Strings without '=' are
    // dropped, and a repeated key keeps its last value.
    if (auto eq = text.find('='); eq != std::string::npos) {
      txt[text.substr(0, eq)] = text.substr(eq + 1);
    }
    i += 1 + n;
  }
  return txt;
}

std::string read_a(Bytes data, std::size_t rd) {
  std::string address;
  for (std::size_t k = 0; k < 4; ++k) {
    if (k) address += '.';
    address += std::to_string(byte_at(data, rd + k, "an A record"));
  }
  return address;
}

}  // namespace

std::pair<std::string, std::size_t> dns_name(Bytes data, std::size_t off) {
  std::string name;
  // Counted across jumps, so the limit holds for the expanded name, not just for the bytes at the
  // starting offset.
  std::size_t octets = 1;  // the final zero byte
  std::size_t end = 0;
  bool jumped = false;
  int pointers = 0;
  for (;;) {
    std::uint8_t n = byte_at(data, off, "a name");
    if (n == 0) {
      if (!jumped) end = off + 1;
      return {std::move(name), end};
    }
    if ((n & 0xC0) == 0xC0) {
      std::uint8_t low = byte_at(data, off + 1, "a compression pointer");
      // Pointers add no octets, so a pointer to itself would pass the length limit forever; this
      // count is what stops it.
      if (++pointers > MAX_NAME_POINTERS) throw DnsFormatError("DNS name pointers loop");
      // Only the first jump fixes the end: the field after the name follows that pointer's two
      // bytes, wherever the labels continue.
      if (!jumped) {
        end = off + 2;
        jumped = true;
      }
      // The low 6 bits and the next byte form an offset from the message start: 0xC1 0x05 gives
      // 256 + 5 = 261.
      off = static_cast<std::size_t>(n & 0x3F) << 8 | low;
      continue;
    }
    // Lengths with the top bits 01 or 10 count as plain labels too.
    octets += 1 + n;
    if (octets > MAX_NAME_OCTETS) throw DnsFormatError("DNS name too long");
    if (off + 1 + n > data.size()) throw DnsFormatError("DNS message ends inside a label");
    if (!name.empty()) name += '.';  // a label is never empty text
    name += text_of(data.subspan(off + 1, n));
    off += 1 + n;
  }
}

std::vector<DnsRecord> dns_records(Bytes data) {
  if (data.size() < 12) throw DnsFormatError("DNS message shorter than its header");
  std::size_t questions = u16_at(data, 4, "the header");
  // The three sections share one record format, so their counts are summed, in size_t because the
  // total can exceed 16 bits.
  std::size_t count = std::size_t{u16_at(data, 6, "the header")} + u16_at(data, 8, "the header") +
                      u16_at(data, 10, "the header");
  std::size_t off = 12;
  for (std::size_t q = 0; q < questions; ++q) {
    off = dns_name(data, off).second + 4;  // type and class are not needed
  }
  std::vector<DnsRecord> records;
  for (std::size_t r = 0; r < count; ++r) {
    DnsRecord record;
    std::tie(record.name, off) = dns_name(data, off);
    // Type, class, TTL and data length take 2 + 2 + 4 + 2 bytes, which puts the length at offset 8
    // and the data at 10.
    if (off + 10 > data.size()) throw DnsFormatError("DNS message ends inside a record header");
    record.type = u16_at(data, off, "a record header");
    std::size_t rdlength = u16_at(data, off + 8, "a record header");
    std::size_t rd = off + 10;
    switch (record.type) {
      case DNS_TYPE_PTR:
        record.value = DnsPtr{dns_name(data, rd).first};
        break;
      case DNS_TYPE_SRV: {
        // Priority and weight, 2 bytes each, come before the port and are skipped; the target name
        // follows at 6.
        std::uint16_t port = u16_at(data, rd + 4, "an SRV record");
        record.value = DnsSrv{port, dns_name(data, rd + 6).first};
        break;
      }
      case DNS_TYPE_TXT:
        record.value = read_txt(data, rd, rdlength);
        break;
      case DNS_TYPE_A:
        record.value = DnsA{read_a(data, rd)};
        break;
      default:
        break;
    }
    records.push_back(std::move(record));
    off = rd + rdlength;  // however much of the data the value used
  }
  return records;
}

}  // namespace lumeway
