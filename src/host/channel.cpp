/*
 * Reads and writes length-prefixed JSON messages on file descriptors. Both directions loop over
 * partial transfers and retry after a signal. A reply is turned into a complete frame before
 * out_lock is taken, so the lock is held only for the write.
 */
#include "host/channel.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "util/stream_io.h"

namespace lumeway {

namespace {

// Guards standard output for one whole frame.
std::mutex out_lock;

// Reads exactly n bytes; false when the stream ends first.
bool read_exact(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    long r = read_some(fd, buf + got, n - got);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;  // a broken input is treated as its end
    }
    // A read may return less than asked: with n at 10 and a first read of 4, the next asks for 6
    // bytes at buf + 4.
    got += static_cast<std::size_t>(r);
  }
  return true;
}

void write_all(int fd, const char* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    long r = write_some(fd, data + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write to standard output");
    }
    done += static_cast<std::size_t>(r);
  }
}

}  // namespace

std::optional<Json> read_message(int fd) {
  char prefix[4];
  if (!read_exact(fd, prefix, sizeof prefix)) return std::nullopt;
  std::uint32_t n;
  std::memcpy(&n, prefix, sizeof n);
  // Tested before the body is allocated, since a 4-byte prefix can claim almost 4 GiB.
  if (n > MAX_FRAME_BYTES) {
    throw BadMessage("message of " + std::to_string(n) + " bytes is too large");
  }
  std::string body(n, '\0');
  if (!read_exact(fd, body.data(), n)) return std::nullopt;
  try {
    return parse_json(body);
  } catch (const JsonParseError& e) {
    throw BadMessage(e.what());
  }
}

void send(const Json& obj, int fd) {
  std::string frame = frame_bytes(to_json_text(obj));
  std::lock_guard<std::mutex> guard(out_lock);
  write_all(fd, frame.data(), frame.size());
}

void set_binary_mode() { use_binary_standard_streams(); }

}  // namespace lumeway
