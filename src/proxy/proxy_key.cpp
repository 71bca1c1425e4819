/*
 * Makes the short random keys that stand for upstream addresses, cuts them back out of request
 * targets, and keeps the bounded table that maps them. The table is a vector in order of adding,
 * searched linearly and without locking, so threads that share one must take turns.
 */
#include "proxy/proxy_key.h"

#include <algorithm>
#include <stdexcept>

#include "util/system_random.h"

namespace lumeway {
namespace {

constexpr char BASE64_URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string proxy_key_from_bytes(const std::array<std::uint8_t, PROXY_KEY_BYTES>& bytes) {
  std::string out;
  out.reserve(12);
  std::size_t i = 0;
  // 8 bytes give two rounds (i = 0 and 3), so 8 characters, and leave i at 6.
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += BASE64_URL[(v >> shift) & 63];
  }
  // 8 bytes leave 2, which give 3 characters (the "=" is left off).
  std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
  out += BASE64_URL[(v >> 18) & 63];
  out += BASE64_URL[(v >> 12) & 63];
  out += BASE64_URL[(v >> 6) & 63];
  // Values 62 and 26 both end as "a", 63 and 27 as "b", so a key cannot be decoded back to its
  // bytes.
  std::replace(out.begin(), out.end(), '-', 'a');
  std::replace(out.begin(), out.end(), '_', 'b');
  return out;
}

std::string new_proxy_key() {
  std::array<std::uint8_t, PROXY_KEY_BYTES> bytes{};
  try {
    system_random_bytes(bytes.data(), bytes.size());
  } catch (const std::exception&) {
    throw std::runtime_error("no random bytes for a proxy key");
  }
  return proxy_key_from_bytes(bytes);
}

std::string_view proxy_key_of_target(std::string_view target) {
  // The result is a view into `target`. "//k.mp4/" gives "k"; "" and "/" give an empty key.
  std::size_t first = target.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  std::size_t last = target.find_last_not_of('/');
  std::string_view inner = target.substr(first, last - first + 1);
  return inner.substr(0, inner.find('.'));
}

void ProxyItems::add(std::string key, std::string upstream) {
  // Looked up before `upstream` is moved and before old entries go, so the new entry inherits a
  // length whose source may be dropped below.
  std::optional<long long> length = length_of(upstream);
  entries_.push_back(Entry{std::move(key), std::move(upstream), length});
  if (entries_.size() > capacity_) {
    entries_.erase(entries_.begin(),
                   entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - capacity_));
  }
}

std::optional<std::string> ProxyItems::find(std::string_view key) const {
  for (const Entry& entry : entries_) {
    if (entry.key == key) return entry.upstream;
  }
  return std::nullopt;
}

void ProxyItems::set_length(std::string_view upstream, long long length) {
  // Several keys may name one upstream; each gets the length, so it survives while one of them
  // remains.
  for (Entry& entry : entries_) {
    if (entry.upstream == upstream) entry.length = length;
  }
}

std::optional<long long> ProxyItems::length_of(std::string_view upstream) const {
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    if (entry->upstream == upstream && entry->length) return entry->length;
  }
  return std::nullopt;
}

}  // namespace lumeway
