// Feeds arbitrary bytes to the DNS reader and to the Cast search's answers.
// Besides memory errors it checks that every text produced is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "devices/dns_reader.h"
#include "devices/mdns_answers.h"
#include "util/utf8_text.h"

namespace {

void require_utf8(const std::string& text) {
  if (lumeway::utf8_lossy(text) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  try {
    for (const auto& record : lumeway::dns_records(bytes)) {
      require_utf8(record.name);
      if (const auto* txt = std::get_if<lumeway::DnsTxt>(&record.value)) {
        for (const auto& [key, value] : *txt) {
          require_utf8(key);
          require_utf8(value);
        }
      }
    }
  } catch (const lumeway::DnsFormatError&) {
  }
  if (size > 0) {
    try {
      auto [name, end] = lumeway::dns_name(bytes, data[0] % size);
      require_utf8(name);
      if (end > size) std::abort();  // a name never ends past the bytes it was read from
    } catch (const lumeway::DnsFormatError&) {
    }
  }
  lumeway::MdnsAnswers answers;
  answers.add_datagram(bytes, "192.0.2.1");
  answers.add_datagram(bytes, "192.0.2.2");
  for (const auto& record : answers.cast_records()) {
    require_utf8(record.name);
    require_utf8(record.model);
  }
  return 0;
}
