// Reading a device's request head. Beast does the HTTP parsing; this file
// keeps it behind a small interface over bytes, with no socket inside.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace lumeway {

// Largest request head (request line and headers) a device may send.
inline constexpr std::size_t MAX_REQUEST_HEAD = 16 * 1024;

struct DeviceRequest {
  std::string method;       // as sent, e.g. "GET"
  std::string target;       // as sent, e.g. "/<key>.mp4"
  std::string range;        // the first "Range" value; empty when none
  bool keep_alive = false;  // the device wants the connection kept
  bool has_body = false;    // a body follows (never read: the connection closes after)
};

enum class RequestStatus {
  need_more,  // the head is not complete yet
  complete,   // request() holds the head
  bad,        // malformed: answer 400 and close
  too_large,  // the head exceeds its limit: answer 431 and close
};

// One request head, fed in pieces as they arrive.
class RequestHeadParser {
 public:
  explicit RequestHeadParser(std::size_t head_limit = MAX_REQUEST_HEAD);
  ~RequestHeadParser();
  RequestHeadParser(const RequestHeadParser&) = delete;
  RequestHeadParser& operator=(const RequestHeadParser&) = delete;

  // `pending` is every byte received and not yet consumed, oldest first.
  // Returns how many of them belong to the head and may be dropped; the
  // rest must be offered again, with more bytes after them.
  std::size_t put(std::string_view pending);
  RequestStatus status() const { return status_; }
  // Valid once status() is complete.
  const DeviceRequest& request() const { return request_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  RequestStatus status_ = RequestStatus::need_more;
  DeviceRequest request_;
};

struct ParsedRequest {
  RequestStatus status = RequestStatus::need_more;
  std::size_t consumed = 0;  // bytes of the head, when complete
  DeviceRequest request;
};

// Parses the head at the start of `bytes` in one go.
ParsedRequest parse_device_request(std::string_view bytes,
                                   std::size_t head_limit = MAX_REQUEST_HEAD);

}  // namespace lumeway
