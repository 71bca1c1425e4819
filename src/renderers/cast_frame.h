// The Google Cast message format, as pure functions over bytes: varints,
// the protobuf CastMessage (only the fields this host uses), and the 4-byte
// big-endian frame length. No sockets here; CastConn calls these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/json.h"

namespace lumeway {

inline constexpr const char* NS_CONN = "urn:x-cast:com.google.cast.tp.connection";
inline constexpr const char* NS_HEART = "urn:x-cast:com.google.cast.tp.heartbeat";
inline constexpr const char* NS_RECV = "urn:x-cast:com.google.cast.receiver";
inline constexpr const char* NS_MEDIA = "urn:x-cast:com.google.cast.media";

inline constexpr const char* CAST_SENDER_ID = "sender-0";
inline constexpr const char* CAST_RECEIVER_ID = "receiver-0";

// Largest frame body accepted from a device; anything longer ends the
// connection. Real receivers keep their messages far below this.
inline constexpr std::size_t MAX_CAST_FRAME = 65536;
// Bytes of the big-endian length before each frame body.
inline constexpr std::size_t CAST_FRAME_HEADER = 4;

// Bytes that a device sent that cannot be read as a Cast message.
class CastDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One received message with its payload still as text.
struct CastFields {
  std::string src;
  std::string dst;
  std::string ns;
  std::string payload;
};

// One received message with its payload as a JSON object.
struct CastMessage {
  std::string src;
  std::string dst;
  std::string ns;
  Json payload = Json::object();
};

// Unsigned base-128, least significant group first.
std::string encode_varint(std::uint64_t n);

// A length-delimited field: key num*8+2, byte length, the text's bytes.
std::string pb_string(std::uint32_t num, std::string_view text);

// The six fields of an outgoing message, in the fixed order 1..6; the payload
// is written in the host's JSON text form. No frame length.
std::string cast_encode(std::string_view src, std::string_view dst, std::string_view ns,
                        const Json& payload);

struct VarintRead {
  std::uint64_t value;
  std::size_t next;
};

// Reads the varint at data[i]. Throws CastDecodeError when it runs past the
// end of data or does not fit in 64 bits.
VarintRead read_varint(std::string_view data, std::size_t i);

// Fields 2, 3, 4 and 6 of one message (last occurrence wins; absent gives "";
// invalid UTF-8 becomes U+FFFD). Other fields are skipped; wire types 3, 4, 6
// and 7 end decoding, keeping what was read. Throws CastDecodeError for a
// truncated varint or a text field sent as a varint.
CastFields cast_decode(std::string_view data);

// The message as queued: payload text parsed as JSON. Text that does not
// parse, and JSON that is not an object, give an empty object so that every
// queued payload can be looked into the same way.
CastMessage cast_message(CastFields fields);

// A heartbeat PING from the device: answered, never queued.
bool is_heartbeat_ping(const CastMessage& msg);

// The 4-byte big-endian length followed by the encoded message.
std::string cast_frame_bytes(std::string_view encoded);

// Cuts a byte stream into frame bodies. Bytes in, bodies out.
class CastFrameSplitter {
 public:
  void feed(std::string_view bytes);
  // The next complete frame body, or nullopt until more bytes arrive. Throws
  // CastDecodeError when a frame announces more than MAX_CAST_FRAME bytes.
  std::optional<std::string> next();

 private:
  std::string buf_;
  std::size_t pos_ = 0;
};

}  // namespace lumeway
