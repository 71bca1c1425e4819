// Device descriptions come from any host that answers a search.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "renderers/dlna_description.h"
#include "util/url_reference.h"

// Parses the input as a device description, resolves any non-empty control URL against a fixed
// base, then gives url_host the same raw input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  try {
    auto fields = lumeway::read_device_description(xml);
    if (fields.control_url && !fields.control_url->empty()) {
      // Catching here keeps a std::runtime_error from resolving apart from parser errors, where
      // only DescriptionError is accepted.
      try {
        lumeway::resolve_url_reference("http://192.0.2.1:49152/dev/desc.xml", *fields.control_url);
      } catch (const std::runtime_error&) {
      }
    }
  } catch (const lumeway::DescriptionError&) {
  }
  (void)lumeway::url_host(xml);
  return 0;
}
