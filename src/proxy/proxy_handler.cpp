#include "proxy/proxy_handler.h"

#include <algorithm>
#include <ctime>

#include "proxy/proxy_key.h"

namespace lumeway {
namespace {

constexpr std::size_t READ_CHUNK = 4096;

std::chrono::milliseconds to_ms(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// Counts the request in `book` for exactly as long as it lives.
class ActiveRequest {
 public:
  ActiveRequest(ProxyBook& book, std::string_view key)
      : book_(book), upstream_(book.begin_request(key)) {}
  ~ActiveRequest() { book_.end_request(upstream_.has_value()); }
  ActiveRequest(const ActiveRequest&) = delete;
  ActiveRequest& operator=(const ActiveRequest&) = delete;
  const std::optional<std::string>& upstream() const { return upstream_; }

 private:
  ProxyBook& book_;
  std::optional<std::string> upstream_;
};

// Writes a successful answer to the device; the head leaves with the first
// piece, in one system call.
class DeviceSink : public UpstreamSink {
 public:
  DeviceSink(int fd, ProxyBook& book, const std::string& upstream_url, bool head_request,
             bool ranged, std::chrono::milliseconds stall_limit)
      : fd_(fd),
        book_(book),
        upstream_url_(upstream_url),
        head_request_(head_request),
        ranged_(ranged),
        stall_limit_(stall_limit) {}

  bool on_head(const UpstreamHead& upstream) override {
    const UpstreamHead head = device_head(upstream, ranged_);
    if (auto length = file_length(head)) book_.note_length(upstream_url_, *length);
    // Without a length (and with a body) only the close marks the end. A
    // HEAD is given the very head its GET would have, so it closes too.
    closing_ = head.content_length.empty() && head.status != 204 && head.status != 205;
    unsent_head_ = relay_head(head, std::time(nullptr), closing_);
    return true;
  }

  bool on_piece(std::string_view piece) override {
    // Returning true lets the transfer run on to its end, so that it finishes as complete and
    // flush() gets its turn.
    if (head_request_) return true;
    bool ok = sent(send_all(fd_, unsent_head_, piece, stall_limit_));
    // Cleared after a failed send as well, so that flush() cannot repeat a head that may have gone
    // out in part.
    unsent_head_.clear();
    if (ok) book_.note_progress();
    return ok;
  }

  bool gone() override { return peer_gone(fd_); }

  // Sends a head that no piece has carried (an answer without body).
  bool flush() {
    if (unsent_head_.empty()) return true;
    bool ok = sent(send_all(fd_, unsent_head_, {}, stall_limit_));
    unsent_head_.clear();
    return ok;
  }

  bool closing() const { return closing_; }
  bool stalled() const { return stalled_; }

 private:
  int fd_;
  ProxyBook& book_;
  const std::string& upstream_url_;
  bool head_request_;
  bool ranged_;  // the device sent a Range
  std::chrono::milliseconds stall_limit_;
  bool closing_ = false;
  bool stalled_ = false;
  std::string unsent_head_;

  bool sent(Sent outcome) {
    // Only a stall is remembered; other send failures just end the transfer.
    if (outcome == Sent::stalled) stalled_ = true;
    return outcome == Sent::all;
  }
};

}  // namespace

void ProxyHandler::run() {
  for (;;) {
    // The parser is new for each request, while pending_ carries over bytes of a following request
    // that were already received.
    RequestHeadParser parser;
    if (!read_head(parser)) return;
    // After a malformed or oversized head there is no telling where the next request begins, so
    // the connection ends with the error.
    if (parser.status() == RequestStatus::bad) return send_error(400, false);
    if (parser.status() == RequestStatus::too_large) return send_error(431, false);
    const DeviceRequest& request = parser.request();
    // A request body is never read. On a kept connection its bytes would be taken for the next
    // request head.
    bool keep = request.keep_alive && !request.has_body;
    if (request.method == "GET" || request.method == "HEAD") {
      // The call stands left of && so that the request is served even when keep is already false.
      keep = serve_request(request, request.method == "HEAD") && keep;
    } else {
      send_error(501, false);
      keep = false;
    }
    if (!keep) return;
  }
}

bool ProxyHandler::read_head(RequestHeadParser& parser) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const auto idle_until = std::chrono::steady_clock::now() + to_ms(timeouts_.connection_idle);
  for (;;) {
    // Bytes the parser did not take stay in pending_ for the next round or the next request.
    pending_.erase(0, parser.put(pending_));
    if (parser.status() != RequestStatus::need_more) return true;
    if (!pending_.empty() && !deadline) {
      deadline = std::chrono::steady_clock::now() + to_ms(timeouts_.request_head);
    }
    // Until a head deadline exists the idle limit applies. With the defaults, a first byte after 5
    // seconds replaces the 60 second limit with one that ends at 25 seconds.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline.value_or(idle_until) - std::chrono::steady_clock::now());
    if (wait.count() <= 0) return false;
    if (!wait_readable(fd_, wait)) return false;  // idle too long, or a head too slow
    std::size_t old = pending_.size();
    pending_.resize(old + READ_CHUNK);
    long n = receive_some(fd_, pending_.data() + old, READ_CHUNK);
    // Cuts the buffer back to what arrived: with 10 bytes held and 300 received it goes from 10 to
    // 4106 to 310. A negative result counts as zero.
    pending_.resize(old + static_cast<std::size_t>(std::max<long>(n, 0)));
    if (n <= 0) return false;  // closed or reset by the device
    // Set once and not moved by later bytes, so a device sending one byte at a time cannot stretch
    // the limit.
    if (!deadline) deadline = std::chrono::steady_clock::now() + to_ms(timeouts_.request_head);
  }
}

bool ProxyHandler::serve_request(const DeviceRequest& request, bool head) {
  ActiveRequest active(book_, proxy_key_of_target(request.target));
  if (!active.upstream()) {
    send_error(404, head);
    return false;
  }
  served_ = true;
  // Only Range is relayed: a TimeSeekRange.dlna.org (time seeks, which the
  // features the TV is given do not offer) changes nothing.
  DeviceSink sink(fd_, book_, *active.upstream(), head, !request.range.empty(),
                  to_ms(timeouts_.device_stall));
  UpstreamRequest upstream{*active.upstream(), head, request.range, timeouts_.upstream,
                           book_.upstream_share()};
  UpstreamResult result = relay_upstream(upstream, sink);
  if (result.end == UpstreamEnd::complete && sink.flush() && !sink.closing()) return true;
  stalled_ = sink.stalled();
  switch (result.end) {
    case UpstreamEnd::complete:
      return false;
    case UpstreamEnd::error_status:
      send_error(result.status, head);
      return false;
    case UpstreamEnd::unreachable:
      send_error(502, head);
      return false;
    case UpstreamEnd::cut_short:  // fewer bytes than announced: only a close resyncs
    case UpstreamEnd::stopped:
      return false;
  }
  return false;
}

void ProxyHandler::send_error(int status, bool head) {
  if (send_all(fd_, error_response(status, head, std::time(nullptr)), {},
               to_ms(timeouts_.device_stall)) == Sent::stalled) {
    stalled_ = true;
  }
}

}  // namespace lumeway
