// The Cast frame reader on arbitrary bytes: cut into frames as the reader
// thread does, decoded, turned into queued messages or heartbeat answers, and
// taken from a bounded queue. Nothing may crash, hang or grow without bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "renderers/cast_frame.h"
#include "renderers/cast_inbox.h"

using namespace lumeway;

namespace {

// Decoding what we encode from a decoded message gives the same texts.
void check_round_trip(const CastMessage& msg) {
  CastFields again = cast_decode(cast_encode(msg.src, msg.dst, msg.ns, msg.payload));
  if (again.src != msg.src || again.dst != msg.dst || again.ns != msg.ns) __builtin_trap();
}

void handle(CastInbox& inbox, const std::string& body) {
  CastMessage msg = cast_message(cast_decode(body));
  check_round_trip(msg);
  if (is_heartbeat_ping(msg)) {
    std::string pong =
        cast_frame_bytes(cast_encode(CAST_SENDER_ID, msg.src, NS_HEART, Json{{"type", "PONG"}}));
    if (pong.size() < CAST_FRAME_HEADER) __builtin_trap();
    return;
  }
  inbox.push(std::move(msg));
  if (inbox.size() > 4) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The message decoder alone, on the whole input.
  try {
    cast_decode(bytes);
  } catch (const CastDecodeError&) {
  }

  // The stream: fed in two pieces at a point chosen by the input itself.
  CastInbox inbox(4);
  CastFrameSplitter splitter;
  std::size_t cut = size ? data[0] % (size + 1) : 0;
  try {
    for (std::string_view piece : {bytes.substr(0, cut), bytes.substr(cut)}) {
      splitter.feed(piece);
      while (auto body = splitter.next()) {
        if (body->size() > MAX_CAST_FRAME) __builtin_trap();
        handle(inbox, *body);
      }
    }
  } catch (const CastDecodeError&) {
    // The connection would close here.
  }
  while (inbox.take_first([](const CastMessage& m) { return m.payload.contains("requestId"); })) {
  }
  return 0;
}
