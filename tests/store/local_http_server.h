// A tiny HTTP/1.1 server on 127.0.0.1 for the update and upload tests: one
// connection at a time, one request per connection, answers from a handler.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumeway::store_test {

struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct CannedAnswer {
  enum class Action {
    answer,  // send status, headers and body
    reset,   // close with a TCP reset, no answer
    stall    // never answer; hold the connection until the server stops
  };
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  Action action = Action::answer;
};

class LocalHttpServer {
 public:
  using Handler = std::function<CannedAnswer(const SeenRequest&)>;

  explicit LocalHttpServer(Handler handler);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "") const;

  int connections() const { return connections_.load(); }
  std::vector<SeenRequest> requests() const;
  // Waits (bounded) until `count` requests have been handled.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout);

 private:
  void serve();
  void serve_one(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::condition_variable handled_;
  std::vector<SeenRequest> requests_;
  std::thread thread_;
};

// A loopback port that is bound but not listening while this lives, so
// connections to it are refused.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace lumeway::store_test
