/*
 * Carries framed Cast messages over one TLS stream for an owner thread, with a reader thread and a
 * heartbeat thread beside it. CastConn keeps the owner's bookkeeping and passes its calls to
 * CastLink, which both threads share. Incoming bytes go through the frame splitter into a queue,
 * where wait() picks messages by predicate; outgoing frames are written under a separate lock. A
 * failed write, a read error or the end of the stream closes the link for good, which ends both
 * threads.
 */
#include "renderers/cast_connection.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "base/coded_error.h"
#include "renderers/cast_inbox.h"
#include "renderers/cast_tls.h"
#include "util/deadline.h"

namespace lumeway {
namespace cast_detail {
namespace {

using Clock = std::chrono::steady_clock;

CodedError unreachable(const std::string& message) {
  return CodedError(message, ErrorCode::device_unreachable);
}

// Numbers match by value, so 7.0 answers request 7, while the text "7" or a missing member does
// not.
bool carries_request_id(const CastMessage& msg, std::int64_t id) {
  auto it = msg.payload.find("requestId");
  if (it == msg.payload.end()) return false;
  if (it->is_number_integer()) return it->get<std::int64_t>() == id;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == static_cast<std::uint64_t>(id);
  if (it->is_number_float()) return it->get<double>() == static_cast<double>(id);
  return false;
}

}  // namespace

// What the owner and both threads of one connection share. Each thread holds
// its own reference, so the socket and the queue outlive every user.
class CastLink {
 public:
  CastLink(std::unique_ptr<CastTlsStream> sock, double heartbeat)
      : sock_(std::move(sock)), heartbeat_(heartbeat) {}

  bool closed() const noexcept { return closed_.load(); }

  void send(std::string_view ns, const Json& payload, const std::string& dest) {
    std::string frame = cast_frame_bytes(cast_encode(CAST_SENDER_ID, dest, ns, payload));
    std::optional<std::string> failure;
    {
      std::lock_guard<std::mutex> lock(wlock_);
      try {
        sock_->write_all(frame);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    // close() locks mu_, so it runs only after wlock_ is released.
    if (failure) {
      close();
      throw unreachable("lost connection to the Cast device: " + *failure);
    }
  }

  // The queue is searched before the clock is read on every round, so a timeout of 0 still returns
  // a message already queued.
  CastMessage wait(const CastConn::Pred& pred, double timeout) {
    auto deadline = deadline_in(timeout);
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      // The queue first: a match that came before the close is still delivered.
      if (auto found = msgs_.take_first(pred)) return std::move(*found);
      if (closed_) throw unreachable("lost connection to the Cast device");
      if (Clock::now() >= deadline) throw unreachable("Cast device did not answer in time");
      cv_.wait_until(lock, deadline);
    }
  }

  // Sets the flag, wakes every waiter and ends every read and write. Safe on
  // any thread, any number of times.
  void close() noexcept {
    {
      // Locked although the flag is atomic: otherwise a waiter that had just seen it false could
      // miss the notification and sleep until its deadline.
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    sock_->shutdown();
  }

  void read_loop() noexcept {
    try {
      CastFrameSplitter splitter;
      char buf[16384];
      for (;;) {
        std::size_t n = sock_->read_some(buf, sizeof buf);
        if (n == 0) break;
        // One read may bring part of a frame or several, so every complete one is handled before
        // reading again.
        splitter.feed({buf, n});
        while (auto body = splitter.next()) handle(cast_message(cast_decode(*body)));
      }
    } catch (...) {
      // Reported to nobody: the owner learns of it from its next wait or send.
    }
    close();
  }

  void beat() noexcept {
    auto interval = std::chrono::duration<double>(heartbeat_);
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        // False means a full interval passed without a close. The lock ends with this block
        // because a failing send() locks mu_ again.
        if (cv_.wait_for(lock, interval, [this] { return closed_.load(); })) return;
      }
      try {
        send(NS_HEART, Json{{"type", "PING"}}, CAST_RECEIVER_ID);
      } catch (...) {
        return;  // the failed send has closed the connection
      }
    }
  }

 private:
  void handle(CastMessage msg) {
    if (is_heartbeat_ping(msg)) {
      send(NS_HEART, Json{{"type", "PONG"}}, msg.src);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      msgs_.push(std::move(msg));
    }
    // The heartbeat thread sleeps on the same condition variable, so waking just one thread could
    // miss the waiting owner.
    cv_.notify_all();
  }

  std::unique_ptr<CastTlsStream> sock_;
  double heartbeat_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;  // guards msgs_ and the setting of closed_
  std::condition_variable cv_;
  CastInbox msgs_;
  std::mutex wlock_;  // one whole frame at a time; never held with mu_
};

}  // namespace cast_detail

CastConn::CastConn(const std::string& host, std::uint16_t port, CastConnTimings timings) {
  std::unique_ptr<CastTlsStream> sock;
  try {
    sock =
        CastTlsStream::connect(host, port, timings.connect, timings.handshake, timings.write_stall);
  } catch (const std::exception& e) {
    throw cast_detail::unreachable(std::string("cannot connect to the Cast device: ") + e.what());
  }
  link_ = std::make_shared<cast_detail::CastLink>(std::move(sock), timings.heartbeat);
  // No destructor runs for a constructor that throws, so the threads are ended here too.
  try {
    reader_ = Thread([link = link_] { link->read_loop(); });
    beat_ = Thread([link = link_] { link->beat(); });
    attach(CAST_RECEIVER_ID);
  } catch (...) {
    stop_threads();
    throw;
  }
}

CastConn::~CastConn() { stop_threads(); }

void CastConn::stop_threads() noexcept {
  // Closing comes first: both loops run until the link closes, and the joins would wait on them.
  link_->close();
  reader_.join();
  beat_.join();
}

std::int64_t CastConn::next_id() { return ++req_; }

void CastConn::attach(const std::string& dest) {
  if (connected.count(dest)) return;
  send(NS_CONN, Json{{"type", "CONNECT"}}, dest);
  // Recorded after the send, so a failed CONNECT is not taken for done.
  connected.insert(dest);
}

void CastConn::send(std::string_view ns, const Json& payload, const std::string& dest) {
  link_->send(ns, payload, dest);
}

CastMessage CastConn::request(std::string_view ns, Json payload, const std::string& dest,
                              double timeout) {
  std::int64_t id = next_id();
  payload["requestId"] = id;
  send(ns, payload, dest);
  // An answer that arrives before this wait starts is found in the queue. One that comes after a
  // timeout cannot be mistaken later: request 4 passes over the answer to 3.
  return wait([id](const CastMessage& m) { return cast_detail::carries_request_id(m, id); },
              timeout);
}

CastMessage CastConn::wait(const Pred& pred, double timeout) { return link_->wait(pred, timeout); }

bool CastConn::closed() const noexcept { return link_->closed(); }

}  // namespace lumeway
