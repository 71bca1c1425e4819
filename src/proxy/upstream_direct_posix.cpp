// The proxy's own HTTP/1.1 client for upstreams it reaches directly: a kept
// connection to the origin when one is idle, else a new one, with one TLS
// context per trust for the life of the proxy (libcurl builds one per
// connection, which cost more than the resumed handshake itself), and body
// pieces read and handed on without a library's event loop in between.
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <stdexcept>

#include "base/version.h"
#include "net/internal_address.h"
#include "proxy/upstream_head.h"
#include "proxy/upstream_share_posix.h"
#include "proxy/upstream_window.h"
#include "util/ascii.h"
#include "util/url_parts.h"
#include "util/url_reference.h"

namespace lumeway {
namespace {

namespace http = boost::beast::http;

// 1xx answers skipped before the final one; more is not a web server.
constexpr int MAX_INTERIM_ANSWERS = 8;
// The whole head of an answer.
constexpr std::uint32_t MAX_HEAD_BYTES = 64 * 1024;

bool is_success(int status) { return status >= 200 && status <= 299; }

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool has_control_or_space(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c == ' ' || is_ascii_control(c); });
}

// An http or https address taken apart for a request.
struct Target {
  UpstreamConnection::Target connection;
  std::string origin;          // "https://host:port", for relative redirects
  std::string request_target;  // path and query
  std::string host_header;
};

std::optional<Target> parse_target(std::string_view url) {
  auto parts = split_url(url);
  if (!parts || !parts->has_authority || parts->host.empty() || has_control_or_space(url)) {
    return std::nullopt;
  }
  std::string scheme = ascii_lower(parts->scheme);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  Target t;
  t.connection.tls = scheme == "https";
  t.connection.host = std::string(parts->host);
  t.connection.port = parts->port ? *parts->port : (t.connection.tls ? 443 : 80);
  std::string_view rest = parts->path.substr(0, parts->path.find('#'));
  // Strings are built by appending: GCC 12 at -O3 warns wrongly
  // (-Wrestrict) on a literal added to a temporary string.
  if (!rest.starts_with('/')) t.request_target.push_back('/');
  t.request_target.append(rest.data(), rest.size());
  bool bracketed = t.connection.host.find(':') != std::string::npos;
  std::string host =
      bracketed ? std::string("[").append(t.connection.host).append("]") : t.connection.host;
  std::string port = std::to_string(t.connection.port);
  bool default_port = t.connection.port == (t.connection.tls ? 443 : 80);
  t.host_header = default_port ? host : std::string(host).append(":").append(port);
  t.origin = scheme;
  t.origin.append("://").append(host).append(":").append(port);
  return t;
}

// Where a redirect points, resolved against the address that answered it;
// "" when it cannot be read (the redirect then stands).
std::string redirect_address(const Target& from, std::string_view location) {
  std::string base = from.origin;
  base += from.request_target;
  try {
    return resolve_url_reference(base, std::string(location));
  } catch (const std::runtime_error&) {
    return "";
  }
}

std::string request_text(const UpstreamRequest& request, const std::string& range,
                         const Target& target) {
  std::string text = request.head ? "HEAD " : "GET ";
  text += target.request_target;
  text += " HTTP/1.1\r\nHost: ";
  text += target.host_header;
  text += "\r\nUser-Agent: ";
  text += UA;
  // The bytes of the file itself, so that lengths and ranges hold.
  text += "\r\nAccept: */*\r\nAccept-Encoding: identity\r\n";
  if (!range.empty()) {
    text += "Range: ";
    text += range;
    text += "\r\n";
  }
  // HTTP/1.1 keeps the connection: it goes back to the pool after the answer.
  text += "\r\n";
  return text;
}

using Parser = http::response_parser<http::buffer_body>;

// The first value of a header field, "" when absent.
std::string_view field_value(const Parser& parser, http::field name) {
  auto value = parser.get()[name];
  return std::string_view(value.data(), value.size());
}

// One request on one connection, up to the end of its answer.
class Exchange {
 public:
  Exchange(const UpstreamRequest& request, UpstreamSink& sink)
      : request_(request),
        sink_(sink),
        gone_([this] { return device_gone(); }),
        range_(request.range) {
    if (request.head) return;
    window_from_ = open_range_start(request.range);
    if (window_from_) range_ = window_range(*window_from_, FIRST_WINDOW_BYTES);
  }

  // What one hop ended with; `location` is set for a redirect to follow.
  struct Hop {
    std::optional<UpstreamResult> result;
    std::string location;
    bool refused = false;  // a redirect's target that may not be reached
  };

  Hop run(const Target& target, UpstreamShare& share, const std::string& ca_file) {
    // Only a connection whose answer was read to its end, and nothing more,
    // can carry the next request. It goes back as soon as that end is read,
    // before the answer's last bytes reach the device: a device often sends
    // its next request (a seek) the moment it has them.
    give_back_ = [&] {
      if (reusable_ && !ahead_ && raw_begin_ == raw_end_ && connection_) {
        share.pool().give(origin_key(target, ca_file), std::move(connection_));
      }
    };
    Hop hop = exchange(target, share, ca_file);
    give_back_();
    give_back_ = [] {};
    return hop;
  }

  int status() const noexcept { return status_; }
  bool reached_internal() const noexcept { return reached_internal_; }

 private:
  // Connections are kept by origin and by the trust they were verified with.
  static std::string origin_key(const Target& target, const std::string& ca_file) {
    std::string key = target.origin;
    if (target.connection.tls) key.append(" ").append(ca_file);
    return key;
  }

  // Sends the request on a kept connection or a new one and reads the head
  // of the final answer; an end, or nullopt when the head is there.
  std::optional<UpstreamEnd> request_head(const Target& target, UpstreamShare& share,
                                          const std::string& ca_file) {
    if (!connection_) connection_ = share.pool().take(origin_key(target, ca_file));
    // A kept connection to an internal address serves only a transfer that
    // may reach one (its first upstream was internal).
    if (connection_ && !target.connection.internal_allowed && connection_->reached_internal()) {
      connection_.reset();
    }
    bool kept = connection_ != nullptr;
    for (;;) {
      if (!connection_) {
        connection_ = std::make_unique<UpstreamConnection>();
        switch (connection_->open(target.connection, request_.timeout, share.addresses(),
                                  share.tls(), ca_file, gone_)) {
          case UpstreamConnection::Opened::ok:
            break;
          case UpstreamConnection::Opened::gone:
            return UpstreamEnd::stopped;
          case UpstreamConnection::Opened::failed:
            return UpstreamEnd::unreachable;
          case UpstreamConnection::Opened::refused:
            refused_ = true;
            return UpstreamEnd::unreachable;
        }
      }
      reached_internal_ = connection_->reached_internal();
      bool silent = false;
      if (connection_->write_all(request_text(request_, range_, target), request_.timeout, gone_)) {
        // The whole head, however it trickles in, within one time-out.
        head_deadline_ = deadline_in(request_.timeout);
        // The answer cannot be there yet: wait for it rather than read first.
        auto waited = connection_->wait_readable(request_.timeout, gone_);
        silent = waited == UpstreamConnection::Waited::silent;
        if (waited == UpstreamConnection::Waited::ready && read_final_head()) return std::nullopt;
      }
      if (stopped_) return UpstreamEnd::stopped;
      // A kept connection the origin closed just as the request left: the
      // request goes again, once, on a new one (GET and HEAD may).
      if (!kept || silent || raw_end_ != 0) return UpstreamEnd::unreachable;
      kept = false;
      connection_.reset();
    }
  }

  Hop exchange(const Target& target, UpstreamShare& share, const std::string& ca_file) {
    if (auto end = request_head(target, share, ca_file)) {
      return refused_ ? Hop{std::nullopt, "", true} : done(*end);
    }
    const auto& message = parser_->get();
    status_ = message.result_int();
    // An answer without body, its head read: the connection is free again.
    const bool ended_with_head = parser_->is_done() && parser_->keep_alive();
    if (!is_success(status_)) {
      reusable_ = ended_with_head;
      std::string_view location = field_value(*parser_, http::field::location);
      if (is_followed_redirect(status_) && !location.empty()) {
        return Hop{std::nullopt, redirect_address(target, location)};
      }
      return done(UpstreamEnd::error_status);
    }
    UpstreamHead head{};
    head.status = status_;
    keep_first_value(head.content_type, field_value(*parser_, http::field::content_type));
    keep_first_value(head.content_range, field_value(*parser_, http::field::content_range));
    // The coding, not the length, frames a chunked body.
    if (!parser_->chunked()) {
      keep_first_value(head.content_length, field_value(*parser_, http::field::content_length));
      head.content_length = valid_length(head.content_length);
    }
    std::optional<Windows> windows = first_window(head);
    const bool bodiless = request_.head || parser_->is_done();
    if (bodiless) {
      reusable_ = ended_with_head;
      give_back_();
    }
    if (!sink_.on_head(head)) return done(UpstreamEnd::stopped);
    if (bodiless) return done(UpstreamEnd::complete);
    last_part_ = !windows;
    UpstreamEnd end = parser_->chunked() ? relay_chunked() : relay_raw(true);
    while (windows && end == UpstreamEnd::complete && windows->next < windows->total) {
      if (device_gone_lately()) return done(UpstreamEnd::stopped);
      end = next_window(*windows, target, share, ca_file);
    }
    return done(end);
  }

  // An open range read in windows: where the next starts, the file's size,
  // the last window's size and what names the file's version.
  struct Windows {
    std::uint64_t next = 0;
    std::uint64_t total = 0;
    std::uint64_t size = 0;
    std::string validator;
  };

  std::string validator() const {
    std::string_view tag = field_value(*parser_, http::field::etag);
    return std::string(tag.empty() ? field_value(*parser_, http::field::last_modified) : tag);
  }

  // When the answer is the first window of the device's open range and the
  // file goes on after it, `head` becomes that of the whole open range.
  std::optional<Windows> first_window(UpstreamHead& head) {
    if (!window_from_ || status_ != 206 || parser_->chunked()) return std::nullopt;
    auto range = parse_content_range(head.content_range);
    auto length = parser_->content_length();
    if (!range || range->first != *window_from_ || range->last + 1 >= range->total || !length ||
        *length != range->last - range->first + 1) {
      return std::nullopt;  // handed on as it is
    }
    head.content_range = "bytes ";
    head.content_range.append(std::to_string(range->first))
        .append("-")
        .append(std::to_string(range->total - 1))
        .append("/")
        .append(std::to_string(range->total));
    head.content_length = std::to_string(range->total - range->first);
    return Windows{range->last + 1, range->total, *length, validator()};
  }

  // Asks for the window after the last one, on the same connection when it
  // is clean, and relays it; anything but (a start of) that window of that
  // file ends the answer short.
  UpstreamEnd next_window(Windows& windows, const Target& target, UpstreamShare& share,
                          const std::string& ca_file) {
    std::uint64_t size = std::min(next_window_size(windows.size), windows.total - windows.next);
    range_ = window_range(windows.next, size);
    const bool clean = reusable_ && raw_begin_ == raw_end_;
    reusable_ = false;
    raw_begin_ = raw_end_ = 0;
    parser_.reset();
    if (ahead_) {
      // Asked for while the last window came: its answer follows it.
      ahead_ = false;
      head_deadline_ = deadline_in(request_.timeout);
      if (!clean ||
          connection_->wait_readable(request_.timeout, gone_) !=
              UpstreamConnection::Waited::ready ||
          !read_final_head()) {
        return stopped_ ? UpstreamEnd::stopped : UpstreamEnd::cut_short;
      }
    } else {
      if (!clean) connection_.reset();
      if (auto end = request_head(target, share, ca_file)) {
        return *end == UpstreamEnd::stopped ? UpstreamEnd::stopped : UpstreamEnd::cut_short;
      }
    }
    auto range = parse_content_range(field_value(*parser_, http::field::content_range));
    auto length = parser_->content_length();
    // A server may answer less than the window asked (some cap their
    // answers): the next window starts after what came.
    if (parser_->get().result_int() != 206 || parser_->chunked() || !range || !length ||
        range->first != windows.next || range->total != windows.total ||
        range->last >= windows.next + size || *length != range->last - range->first + 1 ||
        validator() != windows.validator) {
      return UpstreamEnd::cut_short;
    }
    windows.next = range->last + 1;
    windows.size = *length;
    last_part_ = windows.next >= windows.total;
    // The window after this one is asked for now, so that it follows without
    // a round trip between; not during the small first window, which a
    // device that leaves leaves to be finished.
    if (windows.next < windows.total && parser_->keep_alive()) {
      std::uint64_t after = std::min(next_window_size(*length), windows.total - windows.next);
      ahead_ =
          connection_->write_all(request_text(request_, window_range(windows.next, after), target),
                                 request_.timeout, gone_);
    }
    return relay_raw(false);
  }

  // Reads and drops what is left of an answer the device no longer takes,
  // when that is little, so that the connection can be kept.
  UpstreamEnd stop_and_drain(std::uint64_t left, bool clean) {
    stopped_ = true;
    // Another answer asked for ahead would follow this one: not worth reading.
    if (!clean || ahead_ || left > DRAIN_LIMIT_BYTES || !parser_->keep_alive()) {
      return UpstreamEnd::stopped;
    }
    auto deadline = deadline_in(std::min(DRAIN_SECONDS, request_.timeout));
    while (left > 0) {
      std::size_t got = 0;
      std::size_t room = std::min<std::uint64_t>(raw_.size(), left);
      UpstreamIo io = connection_->read_now(raw_.data(), room, got);
      if (io == UpstreamIo::data) {
        left -= got;
        continue;
      }
      if (io != UpstreamIo::would_block) return UpstreamEnd::stopped;
      double seconds = std::chrono::duration<double>(deadline - SteadyClock::now()).count();
      if (seconds <= 0 ||
          connection_->wait_readable(seconds, nullptr) != UpstreamConnection::Waited::ready) {
        return UpstreamEnd::stopped;
      }
    }
    reusable_ = true;
    return UpstreamEnd::stopped;
  }

  Hop done(UpstreamEnd end) { return Hop{UpstreamResult{end, status_}, ""}; }

  bool device_gone() {
    if (!stopped_ && sink_.gone()) stopped_ = true;
    last_gone_check_ = SteadyClock::now();
    return stopped_;
  }

  // While bytes flow, the device is asked now and then, not per piece.
  bool device_gone_lately() {
    if (SteadyClock::now() - last_gone_check_ < GONE_CHECK_INTERVAL) return stopped_;
    return device_gone();
  }

  // Reads into the unparsed bytes (of a head: by head_deadline_); false
  // when the answer cannot go on.
  bool read_more(bool& ended) {
    ended = false;
    for (;;) {
      std::size_t got = 0;
      switch (connection_->read_now(raw_.data() + raw_end_, raw_.size() - raw_end_, got)) {
        case UpstreamIo::data:
          raw_end_ += got;
          return true;
        case UpstreamIo::end:
          ended = true;
          return true;
        case UpstreamIo::failed:
          return false;
        case UpstreamIo::would_block: {
          double left = std::chrono::duration<double>(head_deadline_ - SteadyClock::now()).count();
          if (left <= 0 ||
              connection_->wait_readable(left, gone_) != UpstreamConnection::Waited::ready) {
            return false;
          }
        }
      }
    }
  }

  // Moves the unparsed bytes to the front of the buffer.
  void compact() {
    std::copy(raw_.begin() + raw_begin_, raw_.begin() + raw_end_, raw_.begin());
    raw_end_ -= raw_begin_;
    raw_begin_ = 0;
  }

  // The head of the final answer, after any 1xx.
  bool read_final_head() {
    for (int interim = 0; interim <= MAX_INTERIM_ANSWERS; ++interim) {
      std::size_t head_end = std::string_view::npos;
      for (;;) {
        std::string_view unparsed(raw_.data() + raw_begin_, raw_end_ - raw_begin_);
        head_end = upstream_head_size(unparsed);
        if (head_end != std::string_view::npos) break;
        compact();
        if (raw_end_ == raw_.size()) return false;  // over the head limit
        bool ended = false;
        if (!read_more(ended) || ended) return false;
      }
      std::string head =
          upstream_head_for_parser(std::string_view(raw_.data() + raw_begin_, head_end));
      raw_begin_ += head_end;
      parser_.emplace();
      parser_->header_limit(MAX_HEAD_BYTES);
      parser_->body_limit(boost::none);  // a whole video
      parser_->eager(false);             // stop after the head
      if (request_.head) parser_->skip(true);
      boost::beast::error_code ec;
      parser_->put(boost::asio::buffer(head), ec);
      if (!parser_->is_header_done()) return false;
      if (parser_->get().result_int() >= 200) return true;
    }
    return false;
  }

  bool hand_on(std::string_view piece) {
    if (piece.empty()) return true;
    if (sink_.on_piece(piece)) return true;
    stopped_ = true;
    return false;
  }

  // A body framed by its length or by the end of the connection: the bytes
  // go to the device as they come, no more than the length. The head (when
  // it is still to go) leaves with the first bytes there are, rather than
  // once a whole piece has come and been decrypted.
  UpstreamEnd relay_raw(bool head_waits) {
    const auto length = parser_->content_length();  // none: up to the close
    std::uint64_t left = length ? *length : UINT64_MAX;
    // Body bytes that came with the head.
    std::size_t have = std::min<std::uint64_t>(raw_end_ - raw_begin_, left);
    // Bytes beyond the answer's end: the connection is not for another one.
    const bool overrun = raw_end_ - raw_begin_ > have;
    compact();
    raw_end_ = 0;  // the buffer holds the piece from here on
    std::size_t filled = have;
    for (;;) {
      bool ended = false;
      bool failed = false;
      // Fill the piece while the upstream has more at once.
      while (filled < PROXY_PIECE_BYTES && filled < left && !(head_waits && filled > 0)) {
        std::size_t got = 0;
        std::size_t room = std::min<std::uint64_t>(PROXY_PIECE_BYTES - filled, left - filled);
        UpstreamIo io = connection_->read_now(raw_.data() + filled, room, got);
        if (io == UpstreamIo::data) {
          filled += got;
          if (got >= JOIN_BELOW_BYTES) break;
          continue;
        }
        ended = io == UpstreamIo::end;
        failed = io == UpstreamIo::failed;
        break;
      }
      if (filled == left) {
        reusable_ = length.has_value() && !overrun && parser_->keep_alive();
        if (last_part_) give_back_();
      }
      if (!hand_on(std::string_view(raw_.data(), filled))) {
        return stop_and_drain(left - filled, length && !overrun && !ended && !failed);
      }
      head_waits = head_waits && filled == 0;
      left -= filled;
      filled = 0;
      if (left == 0) return UpstreamEnd::complete;
      if (ended) return length ? UpstreamEnd::cut_short : UpstreamEnd::complete;
      if (failed) return UpstreamEnd::cut_short;
      if (device_gone_lately()) return stop_and_drain(left, length && !overrun);
      if (connection_->wait_readable(request_.timeout, gone_) !=
          UpstreamConnection::Waited::ready) {
        return stopped_ ? stop_and_drain(left, length && !overrun) : UpstreamEnd::cut_short;
      }
    }
  }

  // A chunked body: the parser takes the coding off into the piece.
  UpstreamEnd relay_chunked() {
    parser_->eager(true);
    std::array<char, PROXY_PIECE_BYTES> piece;
    std::size_t filled = 0;
    for (;;) {
      if (raw_begin_ < raw_end_) {
        auto& body = parser_->get().body();
        body.data = piece.data() + filled;
        body.size = piece.size() - filled;
        boost::beast::error_code ec;
        std::size_t used =
            parser_->put(boost::asio::buffer(raw_.data() + raw_begin_, raw_end_ - raw_begin_), ec);
        raw_begin_ += used;
        filled = piece.size() - body.size;
        if (parser_->is_done()) {
          reusable_ = parser_->keep_alive();
          give_back_();
          return hand_on(std::string_view(piece.data(), filled)) ? UpstreamEnd::complete
                                                                 : UpstreamEnd::stopped;
        }
        if (ec == http::error::need_buffer || filled == piece.size()) {
          if (!hand_on(std::string_view(piece.data(), filled))) return UpstreamEnd::stopped;
          filled = 0;
          continue;
        }
        if (ec && ec != http::error::need_more) {
          // A broken coding: what came before it still goes.
          return hand_on(std::string_view(piece.data(), filled)) ? UpstreamEnd::cut_short
                                                                 : UpstreamEnd::stopped;
        }
        if (used > 0 && raw_begin_ < raw_end_) continue;
        // Otherwise the rest is an incomplete chunk line: read on after it.
      }
      compact();
      if (raw_end_ == raw_.size()) {  // no chunk line is that long
        return hand_on(std::string_view(piece.data(), filled)) ? UpstreamEnd::cut_short
                                                               : UpstreamEnd::stopped;
      }
      std::size_t got = 0;
      UpstreamIo io = connection_->read_now(raw_.data() + raw_end_, raw_.size() - raw_end_, got);
      if (io == UpstreamIo::data) {
        raw_end_ += got;
        continue;
      }
      // Nothing more at once: what is decoded goes now.
      if (!hand_on(std::string_view(piece.data(), filled))) return UpstreamEnd::stopped;
      filled = 0;
      if (io != UpstreamIo::would_block) return UpstreamEnd::cut_short;
      if (device_gone_lately()) return UpstreamEnd::stopped;
      if (connection_->wait_readable(request_.timeout, gone_) !=
          UpstreamConnection::Waited::ready) {
        return stopped_ ? UpstreamEnd::stopped : UpstreamEnd::cut_short;
      }
    }
  }

  const UpstreamRequest& request_;
  UpstreamSink& sink_;
  GoneCheck gone_;
  std::string range_;  // what is asked of the upstream
  // The start of the device's open range, read in windows.
  std::optional<std::uint64_t> window_from_;
  // The next window's request is on the connection, its answer unread.
  bool ahead_ = false;
  bool stopped_ = false;
  SteadyClock::time_point last_gone_check_{};
  SteadyClock::time_point head_deadline_{};
  bool refused_ = false;           // the target may not be reached
  bool reached_internal_ = false;  // the connection's address is an internal one
  int status_ = 0;
  // The answer was read to its end and the connection may carry another.
  bool reusable_ = false;
  // No window of the answer follows the one being relayed.
  bool last_part_ = true;
  // Gives a reusable connection back to the pool (set while run() runs).
  std::function<void()> give_back_ = [] {};
  std::unique_ptr<UpstreamConnection> connection_;
  std::optional<Parser> parser_;
  // Bytes read from the upstream: the head, then the body's pieces.
  std::array<char, PROXY_PIECE_BYTES> raw_;
  std::size_t raw_begin_ = 0;  // parsed up to here
  std::size_t raw_end_ = 0;    // read up to here
};

}  // namespace

UpstreamResult relay_direct(const UpstreamRequest& request, UpstreamSink& sink,
                            UpstreamShare& share, const std::string& ca_file) {
  if (has_control_or_space(request.range)) return {UpstreamEnd::unreachable, 0};
  std::string url = request.url;
  int last_status = 0;
  bool was_tls = false;
  bool first_internal = false;
  for (int hop = 0;; ++hop) {
    auto target = parse_target(url);
    // A redirect to something other than the web: the redirect stands.
    if (!target)
      return {hop == 0 ? UpstreamEnd::unreachable : UpstreamEnd::error_status, last_status};
    if (hop > 0) {
      // Nor is a redirect followed from https to plain http, or from a
      // server outside this machine and its networks into them.
      if (was_tls && !target->connection.tls) return {UpstreamEnd::error_status, last_status};
      target->connection.internal_allowed = first_internal;
      if (!first_internal && is_internal_host(target->connection.host)) {
        return {UpstreamEnd::error_status, last_status};
      }
    }
    was_tls = target->connection.tls;
    auto exchange = std::make_unique<Exchange>(request, sink);
    Exchange::Hop hop_result = exchange->run(*target, share, ca_file);
    if (hop_result.result) return *hop_result.result;
    if (hop_result.refused) return {UpstreamEnd::error_status, last_status};
    if (hop == 0) first_internal = exchange->reached_internal();
    last_status = exchange->status();
    if (hop == MAX_REDIRECTS) return {UpstreamEnd::error_status, last_status};
    url = std::move(hop_result.location);
  }
}

}  // namespace lumeway
