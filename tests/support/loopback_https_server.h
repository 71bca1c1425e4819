// A small HTTPS server on 127.0.0.1 for client tests, with a throwaway CA
// made in memory. One connection at a time; each gets one canned answer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumeway::test {

// A CA and a server certificate for "localhost" and 127.0.0.1, as PEM.
struct TestPki {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};
TestPki make_test_pki();

// A file that is removed when this object goes.
class TempFile {
 public:
  explicit TempFile(const std::string& contents);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class LoopbackHttpsServer {
 public:
  // `answer` gets the request head (request line and headers) and returns the
  // whole raw HTTP answer; the connection is closed after it.
  using Answer = std::function<std::string(const std::string& request_head)>;

  LoopbackHttpsServer(const TestPki& pki, Answer answer);
  ~LoopbackHttpsServer();
  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  // From now on each connection stays open after its answer, until the
  // client closes it (or 10 s pass), as a keep-alive server's does.
  void keep_connections_open() { keep_open_ = true; }
  // From now on each answer's TLS records are made first and then handed
  // to the socket in one write, so that they reach the client together.
  void answer_in_one_write() { one_write_ = true; }

  int port() const { return port_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The heads of the requests received so far.
  std::vector<std::string> requests() const;

  // A raw answer with a Content-Length and "Connection: close".
  static std::string response(int status, const std::string& body,
                              const std::vector<std::string>& headers = {});

 private:
  void serve();
  void serve_one(int fd);

  struct TlsContext;
  std::unique_ptr<TlsContext> tls_;
  Answer answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> keep_open_{false};
  std::atomic<bool> one_write_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace lumeway::test
