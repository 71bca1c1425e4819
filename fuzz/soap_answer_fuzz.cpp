// SOAP answers, SSDP answers and service descriptions: the text scans and
// readers of what renderers send.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "devices/ssdp_message.h"
#include "renderers/dlna_playback_soap.h"
#include "renderers/dlna_services.h"
#include "renderers/dlna_soap.h"
#include "renderers/untrusted_xml.h"
#include "renderers/upnp_time.h"
#include "util/utf8_text.h"

// Passes one input to each reader in turn and discards the results, so a finding can only come
// from a crash, a hang, a sanitizer report or an escaping exception.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Calls given `bytes` meet the input unaltered, malformed UTF-8 included.
  std::string text = lumeway::utf8_lossy(bytes);
  (void)lumeway::find_transport_state(text);
  (void)lumeway::upnp_error_message("Play", text);
  (void)lumeway::upnp_error_code(text);
  (void)lumeway::strip_unicode_space(text);
  (void)lumeway::ssdp_answer_location(bytes);
  (void)lumeway::xml_escape(text);
  (void)lumeway::read_position_info(text);
  (void)lumeway::read_volume_level(text, 100);
  (void)lumeway::parse_upnp_time(bytes);
  // XmlError is the one accepted failure, and only here: an exception from the calls above
  // escapes. If read_service_description throws, read_service_list is skipped for that input.
  try {
    (void)lumeway::read_service_description(bytes);
    (void)lumeway::read_service_list(bytes);
  } catch (const lumeway::XmlError&) {
  }
  return 0;
}
