/*
 * Builds outgoing messages by appending protobuf fields to a string, and reads incoming ones in
 * stages. cast_encode makes the message and cast_frame_bytes puts the length before it. In the
 * other direction, bytes go into CastFrameSplitter::feed, next cuts out one body, cast_decode
 * picks the text fields from it and cast_message parses the payload. The splitter's buffer and
 * read position are the only state kept between calls.
 */
#include "renderers/cast_frame.h"

#include "util/utf8_text.h"

namespace lumeway {
namespace {

constexpr std::uint32_t WIRE_VARINT = 0;
constexpr std::uint32_t WIRE_FIXED64 = 1;
constexpr std::uint32_t WIRE_LEN = 2;
constexpr std::uint32_t WIRE_FIXED32 = 5;

constexpr std::uint64_t FIELD_SRC = 2;
constexpr std::uint64_t FIELD_DST = 3;
constexpr std::uint64_t FIELD_NS = 4;
constexpr std::uint64_t FIELD_PAYLOAD = 6;

// A varint needs at most 10 bytes for 64 bits; the tenth may carry only bit 63.
constexpr int MAX_VARINT_BYTES = 10;

// The last value seen for one of the text fields.
struct TextField {
  bool present = false;
  bool is_varint = false;  // sent with wire type 0: not a text
  std::string_view bytes;
};

TextField* text_field(std::uint64_t number, TextField& src, TextField& dst, TextField& ns,
                      TextField& payload) {
  switch (number) {
    case FIELD_SRC:
      return &src;
    case FIELD_DST:
      return &dst;
    case FIELD_NS:
      return &ns;
    case FIELD_PAYLOAD:
      return &payload;
    default:
      return nullptr;
  }
}

// Called only after the whole message is read, so a varint for a text field throws only if no
// length-delimited value for that field follows it. An absent field gives an empty string.
std::string field_text(const TextField& f) {
  if (!f.present) return {};
  if (f.is_varint) throw CastDecodeError("text field sent as a varint");
  return utf8_lossy(f.bytes);
}

}  // namespace

// Each byte carries seven bits, with the high bit set while more follow: 300 becomes 0xAC 0x02,
// and 0 is the single byte 0x00.
std::string encode_varint(std::uint64_t n) {
  std::string out;
  while (n >= 0x80) {
    out += static_cast<char>((n & 0x7f) | 0x80);
    n >>= 7;
  }
  out += static_cast<char>(n);
  return out;
}

std::string pb_string(std::uint32_t num, std::string_view text) {
  std::string out = encode_varint(static_cast<std::uint64_t>(num) * 8 + WIRE_LEN);
  out += encode_varint(text.size());
  out += text;
  return out;
}

std::string cast_encode(std::string_view src, std::string_view dst, std::string_view ns,
                        const Json& payload) {
  // Keys are number * 8 + wire type, so 8 is field 1 and 40 is field 5, both sent as varints of
  // value 0.
  std::string out = encode_varint(8) + encode_varint(0);
  out += pb_string(FIELD_SRC, src);
  out += pb_string(FIELD_DST, dst);
  out += pb_string(FIELD_NS, ns);
  out += encode_varint(40) + encode_varint(0);
  out += pb_string(FIELD_PAYLOAD, to_json_text(payload));
  return out;
}

VarintRead read_varint(std::string_view data, std::size_t i) {
  std::uint64_t value = 0;
  for (int taken = 0;; ++taken) {
    if (taken == MAX_VARINT_BYTES) throw CastDecodeError("varint longer than 64 bits");
    if (i >= data.size()) throw CastDecodeError("varint runs past the end of the message");
    auto byte = static_cast<unsigned char>(data[i++]);
    std::uint64_t group = byte & 0x7f;
    // The tenth byte is shifted by 63, so a group above 1 would lose bits.
    if (taken == MAX_VARINT_BYTES - 1 && group > 1) {
      throw CastDecodeError("varint longer than 64 bits");
    }
    value |= group << (7 * taken);
    if (!(byte & 0x80)) return {value, i};
  }
}

CastFields cast_decode(std::string_view data) {
  TextField src, dst, ns, payload;
  std::size_t i = 0;
  while (i < data.size()) {
    VarintRead key = read_varint(data, i);
    i = key.next;
    std::uint64_t number = key.value / 8;
    auto wire = static_cast<std::uint32_t>(key.value % 8);
    TextField* field = text_field(number, src, dst, ns, payload);
    if (wire == WIRE_VARINT) {
      i = read_varint(data, i).next;
      if (field) *field = {true, true, {}};
    } else if (wire == WIRE_LEN) {
      VarintRead len = read_varint(data, i);
      i = len.next;
      // A length beyond the end is cut to what is left: 100 announced with 5 remaining gives 5
      // bytes. The comparison is made in 64 bits, before the cast can narrow the length.
      std::size_t n =
          len.value < data.size() - i ? static_cast<std::size_t>(len.value) : data.size() - i;
      if (field) *field = {true, false, data.substr(i, n)};
      i += n;
    } else if (wire == WIRE_FIXED64) {
      // May step past the end of data; the loop condition then ends decoding without an error.
      i += 8;
    } else if (wire == WIRE_FIXED32) {
      i += 4;
    } else {
      break;  // groups and unknown wire types: keep what was read
    }
  }
  return {field_text(src), field_text(dst), field_text(ns), field_text(payload)};
}

CastMessage cast_message(CastFields fields) {
  CastMessage msg{std::move(fields.src), std::move(fields.dst), std::move(fields.ns),
                  Json::object()};
  Json parsed = parse_json_or_discarded(fields.payload);
  if (parsed.is_object()) msg.payload = std::move(parsed);
  return msg;
}

bool is_heartbeat_ping(const CastMessage& msg) {
  if (msg.ns != NS_HEART) return false;
  auto it = msg.payload.find("type");
  // get_ref demands a string, so is_string is tested before it.
  return it != msg.payload.end() && it->is_string() && it->get_ref<const std::string&>() == "PING";
}

std::string cast_frame_bytes(std::string_view encoded) {
  auto n = static_cast<std::uint32_t>(encoded.size());
  std::string out;
  out.reserve(CAST_FRAME_HEADER + encoded.size());
  // A body of 300 bytes gets the header 00 00 01 2C.
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += encoded;
  return out;
}

void CastFrameSplitter::feed(std::string_view bytes) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  buf_ += bytes;
}

std::optional<std::string> CastFrameSplitter::next() {
  std::string_view rest = std::string_view(buf_).substr(pos_);
  if (rest.size() < CAST_FRAME_HEADER) return std::nullopt;
  std::uint32_t n = 0;
  for (std::size_t k = 0; k < CAST_FRAME_HEADER; ++k) {
    n = (n << 8) | static_cast<unsigned char>(rest[k]);
  }
  // Checked before waiting for the body, so an oversized length fails at once instead of being
  // buffered. pos_ stays put, so another call throws again.
  if (n > MAX_CAST_FRAME) throw CastDecodeError("frame longer than 65536 bytes");
  if (rest.size() < CAST_FRAME_HEADER + n) return std::nullopt;
  // Copied out before buf_ is changed, because rest points into it.
  std::string body(rest.substr(CAST_FRAME_HEADER, n));
  pos_ += CAST_FRAME_HEADER + n;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > MAX_CAST_FRAME) {
    buf_.erase(0, pos_);  // keep the buffer from growing with a steady stream
    pos_ = 0;
  }
  return body;
}

}  // namespace lumeway
