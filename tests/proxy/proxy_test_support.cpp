/*
 * Provides both neighbours of the proxy under test, the upstream server and the device, along with
 * the tools that make their files. NginxUpstream runs a real nginx out of a temporary directory
 * and reports what it saw by reading its logs back. ScriptedUpstream instead hands each accepted
 * socket to a function of the test, one thread per connection, with a mutex over the state they
 * share. DeviceConnection sends raw bytes and cuts replies out of a buffer that lasts from one
 * read to the next, so pipelined replies can be read in turn. Waits for replies and conditions
 * have a limit and report failure when it runs out.
 */
#include "proxy/proxy_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/host_process.h"

namespace lumeway::test {
namespace {

// Binds to port 0, which makes the kernel choose a port, and reads the choice back with
// getsockname. The socket is closed again so that nginx can bind the number itself.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Returns a connected socket that the caller must close, or -1. Close-on-exec keeps programs
// started later, such as ffprobe, from inheriting it and holding the connection open after the
// test has closed it.
int connect_loopback(std::uint16_t port, const std::string& host = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void write_file(const std::string& path, const std::string& text) {
  // The stream is a temporary, so the file is flushed and closed by the end of this statement,
  // before nginx is started to read it.
  std::ofstream(path, std::ios::binary) << text;
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Gives an empty string for a file that cannot be opened, so reading a log that does not exist yet
// simply yields no lines.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs the command through the shell, so callers must quote paths and URLs themselves. It returns
// standard output only; the exit code goes to status if that is not null.
std::string run_output(const std::string& command, int* status) {
  // Keeps a hanging tool from hanging the test: it is ended after 60 seconds, which shows as a
  // nonzero status.
  std::string line = "timeout 60 " + command;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int rc = ::pclose(pipe);
  // The value of pclose is a wait status and has to be decoded. -1 stands for a shell that did not
  // exit normally.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// Makes a self-signed certificate that has no link to the one nginx uses, and returns openssl's
// exit code, 0 on success. The private key is thrown away, since nothing has to be signed with it.
int make_unrelated_ca(const std::string& path) {
  int status = 0;
  run_output(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-subj /CN=other -days 2 -keyout /dev/null -out '" +
          path + "' 2>/dev/null",
      &status);
  return status;
}

// Encodes a generated test picture, so no sample file is needed. ffmpeg is not asked to move the
// index to the front, and the ffprobe test relies on finding it at the end. -nostdin stops ffmpeg
// from reading the test's own input.
void make_mp4(const std::string& path, int seconds, const std::string& size) {
  int status = 0;
  run_output("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=duration=" + std::to_string(seconds) +
                 ":size=" + size + ":rate=25 -c:v mpeg4 -q:v 3 '" + path + "'",
             &status);
  if (status != 0) throw std::runtime_error("ffmpeg failed for " + path);
}

NginxUpstream::NginxUpstream()
    : dir_(make_temp_dir("lumeway-nginx")), port_(free_port()), tls_port_(free_port()) {
  int status = 0;
  run_output(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 2 -keyout '" +
          dir_ + "/key.pem' -out '" + dir_ + "/cert.pem' 2>/dev/null",
      &status);
  if (status != 0) throw std::runtime_error("cannot make a test certificate");
  std::filesystem::create_directories(dir_ + "/www");
  std::filesystem::create_directories(dir_ + "/tmp");
  // nginx workers may run as another user: let them read the tree.
  ::chmod(dir_.c_str(), 0755);
  ::chmod((dir_ + "/www").c_str(), 0755);
  // With no daemon and no master process, the forked child is the server itself, so pid_ is the
  // right process to stop. All paths lie in dir_, so no system directory is written. Two logs are
  // kept: access.log has lines like "GET /video.mp4 bytes=0-3", and sessions.log has lines like
  // "https /video.mp4 7 r", with the connection number and the mark for a resumed TLS session.
  std::string conf =
      "daemon off;\nmaster_process off;\npid " + dir_ + "/nginx.pid;\n" + "error_log " + dir_ +
      "/error.log;\n" +
      "events { worker_connections 256; }\n"
      "http {\n"
      "  types { video/mp4 mp4; text/plain txt; }\n"
      "  default_type application/octet-stream;\n"
      "  log_format m '$request_method $uri $http_range';\n"
      "  log_format t '$scheme $uri $connection $ssl_session_reused';\n"
      "  access_log " +
      dir_ + "/access.log m;\n" + "  access_log " + dir_ + "/sessions.log t;\n" +
      "  client_body_temp_path " + dir_ + "/tmp/body;\n  proxy_temp_path " + dir_ +
      "/tmp/proxy;\n  fastcgi_temp_path " + dir_ + "/tmp/fastcgi;\n  uwsgi_temp_path " + dir_ +
      "/tmp/uwsgi;\n  scgi_temp_path " + dir_ + "/tmp/scgi;\n" +
      "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n" +
      "    listen 127.0.0.1:" + std::to_string(tls_port_) + " ssl;\n" +
      // As video CDNs: TLS 1.3, resumed with session tickets.
      "    ssl_protocols TLSv1.2 TLSv1.3;\n" + "    ssl_certificate " + dir_ + "/cert.pem;\n" +
      "    ssl_certificate_key " + dir_ + "/key.pem;\n" + "    root " + dir_ + "/www;\n" +
      "    location = /redirect.mp4 { return 302 /video.mp4; }\n"
      "    location = /loop.mp4 { return 302 /loop.mp4; }\n"
      // Every answer closes its connection: each request makes a new one.
      "    location /fresh/ { keepalive_requests 1; alias " +
      dir_ + "/www/; }\n" + "  }\n}\n";
  write_file(dir_ + "/nginx.conf", conf);
  pid_ = ::fork();
  if (pid_ == 0) {
    // nginx must neither outlive a crashed test nor keep its output pipe open
    // (ctest would then wait out its timeout instead of reporting the crash).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Standard input, output and error all go to /dev/null. What nginx has to say about a failed
    // start is in error.log, which the exception below quotes.
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
    }
    ::execlp("nginx", "nginx", "-p", dir_.c_str(), "-c", (dir_ + "/nginx.conf").c_str(), "-e",
             (dir_ + "/error.log").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // nginx needs a moment to listen, so connections are tried until one succeeds. The probe sends
  // no request and so leaves no line in the access logs. If the exec failed, no connection ever
  // succeeds and the constructor throws.
  bool up = eventually([&] {
    int fd = connect_loopback(port_);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  });
  if (!up) throw std::runtime_error("nginx did not start: " + read_file(dir_ + "/error.log"));
}

NginxUpstream::~NginxUpstream() {
  // The test matters because kill with 0 or -1 would signal a whole group of processes. Waiting
  // for nginx to end comes before the removal, so that it no longer writes into the directory.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // The overload with an error code does not throw for a file it cannot remove, which a destructor
  // must not do.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string NginxUpstream::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string NginxUpstream::tls_url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(tls_port_) + path;
}

// Reads the whole file anew on each call. nginx only appends to it, so a line keeps its index from
// one call to the next.
std::vector<std::string> NginxUpstream::access_log() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(dir_ + "/access.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> NginxUpstream::tls_sessions() const {
  std::vector<std::string> reused;
  std::istringstream in(read_file(dir_ + "/sessions.log"));
  for (std::string line; std::getline(in, line);) {
    // The mark is the last field: "https /video.mp4 7 r" gives "r". Lines of the plain HTTP port
    // are left out, as both ports write to the same log.
    if (line.starts_with("https ")) reused.push_back(line.substr(line.rfind(' ') + 1));
  }
  return reused;
}

std::vector<std::string> NginxUpstream::tls_connections() const {
  std::vector<std::string> connections;
  std::istringstream in(read_file(dir_ + "/sessions.log"));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("https ")) continue;
    std::istringstream fields(line);
    std::string scheme, uri, connection;
    // The third field is nginx's number for the connection, so equal entries mean requests that
    // shared one connection.
    fields >> scheme >> uri >> connection;
    connections.push_back(connection);
  }
  return connections;
}

// The count is that of the whole log, not of new lines, so callers add what was there before. When
// the time runs out the lines found so far are returned, which can be fewer than count.
std::vector<std::string> NginxUpstream::wait_for_log(std::size_t count) const {
  std::vector<std::string> lines;
  eventually([&] {
    lines = access_log();
    return lines.size() >= count;
  });
  return lines;
}

ScriptedUpstream::ScriptedUpstream(Script script, const std::string& address)
    : script_(std::move(script)), address_(address) {
  // The port in the address stays 0, so the kernel picks a free one, which is read back below for
  // url().
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + address);
  }
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::runtime_error("cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket is already listening and port_ is set. A client can therefore
  // connect as soon as the constructor returns.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

ScriptedUpstream::~ScriptedUpstream() {
  {
    // The flags are set before anything is woken: stopping_ makes the accept loop leave, and
    // released_ lets scripts waiting in wait_release go on.
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    released_ = true;
  }
  released_cv_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  // The accept thread is woken by the shutdown above and joined before the listener is closed, so
  // it cannot call accept on a number that has been given to another file. After this, no
  // connection is added any more.
  accept_thread_.join();
  ::close(listener_);
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Shutting the sockets down ends any receive or send that a script is blocked in. The sockets
    // are closed by their own threads.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    connections.swap(connections_);
  }
  // Joined without holding the lock, because each connection thread takes it once more as its last
  // step and would otherwise never finish.
  for (auto& t : connections) t.join();
}

void ScriptedUpstream::accept_loop() {
  for (;;) {
    // Blocks without the lock, so that requests(), release() and the connection threads can go on
    // in the meantime.
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    // The socket and its thread are recorded under the same lock that covers the stopping_ check,
    // so the destructor finds either both or neither.
    fds_.push_back(fd);
    connections_.emplace_back([this, fd] {
      std::string head;
      char c;
      // Reads one byte at a time so as to take nothing beyond the blank line; a request body stays
      // in the socket for the script. It also stops at 65536 bytes or when the peer closes, and
      // the script then gets the incomplete head.
      while (!head.ends_with("\r\n\r\n") && head.size() < 65536 && ::recv(fd, &c, 1, 0) == 1) {
        head += c;
      }
      {
        std::lock_guard<std::mutex> g(lock_);
        requests_.push_back(head);
      }
      // Runs without the lock, since the script may call members that take it, such as
      // wait_release or note_closed.
      script_(*this, fd, head);
      std::lock_guard<std::mutex> g(lock_);
      // Taken off the list and closed under one lock, so the destructor cannot shut down a number
      // that has since been given to another socket.
      std::erase(fds_, fd);
      ::close(fd);
    });
  }
}

std::string ScriptedUpstream::url(const std::string& path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + path;
}

std::vector<std::string> ScriptedUpstream::requests() {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

// Returns true once release() has been called, even if that was before the wait began, and false
// when the limit runs out first. The flag is not set back, so later waits return at once.
bool ScriptedUpstream::wait_release(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(lock_);
  return released_cv_.wait_for(lock, limit, [this] { return released_; });
}

void ScriptedUpstream::release() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
  }
  released_cv_.notify_all();
}

void ScriptedUpstream::note_closed() {
  std::lock_guard<std::mutex> guard(lock_);
  // Keeps the time of the first call only; later ones change nothing.
  if (!closed_at_) closed_at_ = std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::time_point> ScriptedUpstream::closed_at() {
  std::lock_guard<std::mutex> guard(lock_);
  return closed_at_;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into a
// false result instead of a SIGPIPE that would end the test program.
bool send_text(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

void close_with_reset(int fd) {
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset in
  // place of the normal end of the connection.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

std::optional<std::string> Reply::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    // HTTP header names do not depend on case, so both sides are lowered. Of repeated headers the
    // first one is returned.
    if (lower(n) == lower(name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Reply::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

DeviceConnection::DeviceConnection(std::uint16_t port, const std::string& host)
    : fd_(connect_loopback(port, host)) {
  if (fd_ < 0) throw std::runtime_error("cannot connect to the proxy");
}

DeviceConnection::~DeviceConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void DeviceConnection::send(const std::string& bytes) {
  if (!send_text(fd_, bytes)) throw std::runtime_error("cannot send to the proxy");
}

// Does one wait and one read, adding what came to buffered_. False means the deadline passed or
// the connection ended; eof_ tells callers which.
bool DeviceConnection::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Checked before the poll because a negative timeout would make it wait without end.
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffered_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<Reply> DeviceConnection::read_head(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  std::string head = buffered_.substr(0, end);
  // Only the head and its blank line are removed. What was read beyond them, the body or even the
  // next reply, stays for the following read.
  buffered_.erase(0, end + 4);
  Reply reply;
  std::istringstream in(head);
  std::string line;
  std::getline(in, line);
  // In "HTTP/1.1 200 OK" the status takes positions 9 to 11, so a line shorter than 12 characters
  // cannot hold one.
  if (line.size() < 12) return std::nullopt;
  reply.status = std::stoi(line.substr(9, 3));
  while (std::getline(in, line)) {
    // Lines are split at the newline, which leaves a carriage return on each but the last, whose
    // line end was cut off with the blank line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace_back(line.substr(0, colon), value);
  }
  return reply;
}

std::optional<Reply> DeviceConnection::read_reply(bool head_request,
                                                  std::chrono::milliseconds limit) {
  // One limit covers head and body together, so a slow head leaves less time for the body.
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto reply = read_head(limit);
  if (!reply || head_request) return reply;
  if (auto length = reply->header("Content-Length")) {
    std::size_t want = std::stoull(*length);
    while (buffered_.size() < want) {
      if (!fill(deadline)) return std::nullopt;
    }
    // Takes exactly the announced number of bytes, so a pipelined reply behind it remains intact
    // in the buffer.
    reply->body = buffered_.substr(0, want);
    buffered_.erase(0, want);
  } else {
    while (fill(deadline)) {
    }
    // Without a Content-Length only the close marks the end of the body. If the deadline came
    // first, the body may be incomplete and is not returned.
    if (!eof_) return std::nullopt;
    reply->body.swap(buffered_);
  }
  return reply;
}

bool DeviceConnection::read_to_close(std::string& out, std::chrono::milliseconds limit,
                                     bool* reset) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Bytes already buffered come first in the result; whatever the caller had in out is discarded.
  out.swap(buffered_);
  buffered_.clear();
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // Tells a reset from an orderly close. This is why the loop does its own reading instead of
    // using fill, which treats both as the end.
    if (reset) *reset = n < 0 && errno == ECONNRESET;
    eof_ = true;
    return true;
  }
}

void DeviceConnection::reset_now() {
  close_with_reset(fd_);
  // Keeps the destructor from closing the same number a second time.
  fd_ = -1;
}

// Each extra header must bring its own line end, as in "Range: bytes=0-3\r\n", because the line
// end added here is the blank line that finishes the head.
std::string request_text(const std::string& method, const std::string& target,
                         const std::string& extra_headers) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n";
}

std::pair<std::uint16_t, std::string> split_proxy_url(const std::string& url) {
  // http://127.0.0.1:PORT/KEY.mp4
  auto colon = url.rfind(':');
  auto slash = url.find('/', colon);
  auto dot = url.rfind('.');
  auto port = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1)));
  return {port, url.substr(slash + 1, dot - slash - 1)};
}

// Returns the first IPv4 address of an interface other than loopback, or an empty string if there
// is none or the list cannot be read.
std::string non_loopback_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before the family is read
    // through it.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) {
      continue;
    }
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    found = text;
  }
  freeifaddrs(list);
  return found;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last try after the deadline, so that a condition that came true during the final sleep
  // still counts, and the check runs at least once even with a limit of zero.
  return done();
}

}  // namespace lumeway::test
