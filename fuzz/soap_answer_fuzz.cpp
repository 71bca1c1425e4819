// SOAP answers and SSDP answers: the text scans that read renderer replies.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "devices/ssdp_message.h"
#include "renderers/dlna_soap.h"
#include "util/utf8_text.h"

// Runs the reply scans over one input and checks no results: with no catch here, an escaping
// exception is a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The SOAP scans take this UTF-8 text, while ssdp_answer_location takes the raw bytes, invalid
  // sequences included.
  std::string text = lumeway::utf8_lossy(bytes);
  (void)lumeway::find_transport_state(text);
  (void)lumeway::upnp_error_message("Play", text);
  (void)lumeway::upnp_error_code(text);
  (void)lumeway::strip_unicode_space(text);
  (void)lumeway::ssdp_answer_location(bytes);
  (void)lumeway::xml_escape(text);
  return 0;
}
