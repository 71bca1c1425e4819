/*
 * Runs a small HTTP server on one background thread, so that tests can see what a client sent and
 * choose what it gets back. The constructor binds, listens and starts the thread; serve() accepts
 * a connection and passes it to serve_one(), which reads a request, asks the handler for an
 * answer, records the request and then acts on the answer. The request list is shared with the
 * test thread under mutex_, while stopping_ and connections_ are atomic. The accept loop and a
 * stalled connection wait 50 ms at a time, so that the destructor can stop them.
 */
#include "local_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace lumeway::store_test {
namespace {

constexpr std::size_t MAX_REQUEST_BYTES = 1 << 20;
constexpr auto READ_LIMIT = std::chrono::seconds(5);

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r");
  auto e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Reads into `buf` until `done(buf)` or the deadline; false on EOF/time-out.
template <typename Done>
bool read_until(int fd, std::string& buf, Done done,
                std::chrono::steady_clock::time_point deadline) {
  char chunk[4096];
  // Bytes already in buf are tested first, so a complete part never waits. The deadline is a fixed
  // moment, so a client that sends byte by byte cannot extend it.
  while (!done(buf)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || buf.size() > MAX_REQUEST_BYTES) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

void send_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would by default
    // end the test process. A send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

int bound_socket(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, so the kernel picks a free one, and getsockname then reads back which.
  // The caller owns the returned descriptor.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

LocalHttpServer::LocalHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = bound_socket(&port_);
  if (::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("listen failed");
  }
  // Started last, when the socket already listens: a client may connect as soon as the constructor
  // returns and waits in the backlog.
  thread_ = std::thread([this] { serve(); });
}

LocalHttpServer::~LocalHttpServer() {
  // The flag comes first or join would never return, and the listening socket is closed last
  // because the thread polls it until then.
  stopping_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string LocalHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<SeenRequest> LocalHttpServer::requests() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return requests_;
}

bool LocalHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return handled_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void LocalHttpServer::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before anything is read, so a client that connects and sends nothing shows up here
    // but not in requests().
    ++connections_;
    serve_one(fd);
    ::close(fd);
  }
}

void LocalHttpServer::serve_one(int fd) {
  auto deadline = std::chrono::steady_clock::now() + READ_LIMIT;
  std::string buf;
  auto head_done = [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; };
  if (!read_until(fd, buf, head_done, deadline)) return;
  std::size_t head_end = buf.find("\r\n\r\n");
  std::string head = buf.substr(0, head_end);
  // A receive can bring the start of the body along with the head, so what follows the blank line
  // is kept for the body read.
  std::string rest = buf.substr(head_end + 4);

  SeenRequest request;
  std::size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  std::size_t sp1 = first.find(' ');
  std::size_t sp2 = first.find(' ', sp1 + 1);
  request.method = first.substr(0, sp1);
  request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      // Lower-case keys let content-length be found however the client writes it; a repeated
      // header keeps its last value.
      request.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    pos = end + 2;
  }
  // Without a Content-Length the body counts as empty and no further read is made.
  std::size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    length = std::stoul(it->second);
  }
  auto body_done = [&](const std::string& b) { return b.size() >= length; };
  if (!read_until(fd, rest, body_done, deadline)) return;
  request.body = rest.substr(0, length);

  CannedAnswer answer = handler_(request);
  {
    // Recorded before the answer goes out, so a client that has its answer can count on requests()
    // holding the request. The lock is let go before sending or stalling, or requests() would
    // block.
    std::lock_guard<std::mutex> guard(mutex_);
    requests_.push_back(request);
  }
  switch (answer.action) {
    case CannedAnswer::Action::answer: {
      std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " Canned\r\n" +
                        "Content-Type: " + answer.content_type + "\r\n" +
                        "Content-Length: " + std::to_string(answer.body.size()) + "\r\n" +
                        "Connection: close\r\n\r\n" + answer.body;
      send_all(fd, out);
      break;
    }
    case CannedAnswer::Action::reset: {
      linger hard{1, 0};  // close() then sends RST instead of FIN
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      break;
    }
    case CannedAnswer::Action::stall: {
      // Waiters are told now, since this case returns only when the client leaves or the server
      // stops.
      handled_.notify_all();
      while (!stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
          char c;
          if (::recv(fd, &c, 1, 0) <= 0) break;  // the client gave up
        }
      }
      return;
    }
  }
  handled_.notify_all();
}

RefusingPort::RefusingPort() : fd_(bound_socket(&port_)) {}

RefusingPort::~RefusingPort() { ::close(fd_); }

}  // namespace lumeway::store_test
