// Reads arbitrary bytes as a "state.json" text: the document must always be
// an object that completes, writes and reads back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/state.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  lumeway::Json state = lumeway::state_from_text(text);
  if (!state.is_object()) std::abort();
  lumeway::complete_state(state, 1700000000);
  if (!state.contains("install_id") || !state["consent"].is_object()) std::abort();
  std::string written = lumeway::to_json_text(state);
  if (lumeway::state_from_text(written) != state) std::abort();
  return 0;
}
