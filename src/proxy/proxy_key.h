// Proxy keys: the random names under which upstream addresses are served,
// and the small table that maps them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumeway {

inline constexpr std::size_t MAX_PROXY_ITEMS = 32;
inline constexpr std::size_t PROXY_KEY_BYTES = 8;

// The key for 8 random bytes: URL-safe Base64 without padding (11
// characters), with "-" written as "a" and "_" as "b" so that the key is
// purely alphanumeric.
std::string proxy_key_from_bytes(const std::array<std::uint8_t, PROXY_KEY_BYTES>& bytes);

// A key from 8 bytes of OpenSSL's strong random source; throws
// std::runtime_error when the source fails.
std::string new_proxy_key();

// The key a request target names: all leading and trailing "/" removed,
// then cut before the first "." ("/<key>.mp4" -> "<key>").
std::string_view proxy_key_of_target(std::string_view target);

// Key -> upstream address, oldest first, never more than MAX_PROXY_ITEMS.
class ProxyItems {
 public:
  explicit ProxyItems(std::size_t capacity = MAX_PROXY_ITEMS) : capacity_(capacity) {}

  // Adds the entry as the newest, then drops the oldest ones beyond the
  // capacity (never the entry just added).
  void add(std::string key, std::string upstream);
  std::optional<std::string> find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key).has_value(); }
  std::size_t size() const { return entries_.size(); }

  // The video's length in bytes, as an answer for `upstream` told it; kept
  // while an entry for that upstream is in the table, so that casting the
  // same video again can name its size at no cost.
  void set_length(std::string_view upstream, long long length);
  std::optional<long long> length_of(std::string_view upstream) const;

 private:
  struct Entry {
    std::string key;
    std::string upstream;
    std::optional<long long> length;
  };
  std::size_t capacity_;
  std::vector<Entry> entries_;
};

}  // namespace lumeway
