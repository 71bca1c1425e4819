// An in-process Cast receiver for tests: a TLS server on 127.0.0.1 with a
// self-signed certificate made at start, speaking framed Cast messages.
//
// One thread does all of its socket and TLS work. It records every frame it
// receives, passes each to the test's handler (whose answers it sends back on
// the same connection), and sends what the test queues with send().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "renderers/cast_frame.h"
#include "util/json.h"

namespace lumeway::testing {

struct FakeFrame {
  int conn = 0;       // 1 for the first connection accepted, then 2, ...
  std::string bytes;  // the whole frame, length included
  CastMessage msg;
};

// A frame as a receiver writes it.
std::string cast_frame_from(const std::string& src, const std::string& dst, const std::string& ns,
                            const Json& payload);

class FakeCastReceiver {
 public:
  // Answers to one received message: whole frames to send back.
  using Handler = std::function<std::vector<std::string>(const FakeFrame&)>;

  FakeCastReceiver();
  ~FakeCastReceiver();
  FakeCastReceiver(const FakeCastReceiver&) = delete;
  FakeCastReceiver& operator=(const FakeCastReceiver&) = delete;

  std::uint16_t port() const { return port_; }

  void set_handler(Handler handler);
  // Queues bytes for the newest connection.
  void send(const std::string& bytes);
  void send(const std::string& src, const std::string& ns, const Json& payload,
            const std::string& dst = "sender-0");
  // Closes every open connection; the listener stays.
  void close_connections();

  int connections() const;
  std::vector<FakeFrame> frames() const;
  // Waits for the first frame from index `from` on that pred accepts.
  std::optional<FakeFrame> wait_frame(const std::function<bool(const FakeFrame&)>& pred,
                                      double timeout = 10, std::size_t from = 0);
  // Waits until `count` frames have been received.
  bool wait_frames(std::size_t count, double timeout = 10);
  // Waits until the newest connection has been closed by the client.
  bool wait_disconnected(double timeout = 10);

 private:
  struct Conn;
  void run();

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  void* ctx_ = nullptr;  // SSL_CTX*

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Handler handler_;
  std::vector<FakeFrame> frames_;
  std::vector<std::string> outbox_;
  bool close_requested_ = false;
  bool stop_ = false;
  int accepted_ = 0;
  bool newest_open_ = false;

  std::thread thread_;
};

}  // namespace lumeway::testing
