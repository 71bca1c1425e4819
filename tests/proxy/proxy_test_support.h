// Test peers for the LAN proxy: a real nginx upstream, a scripted upstream
// for answers nginx will not give, and a raw device connection.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumeway::test {

using namespace std::chrono_literals;

std::string read_file(const std::string& path);
// A short MP4 made by ffmpeg (moov at the end, so readers must seek).
void make_mp4(const std::string& path, int seconds, const std::string& size);
// Runs a shell command line with a time limit; its standard output.
std::string run_output(const std::string& command, int* status = nullptr);
// Writes to `path` a CA of its own, one that signed nothing the test
// servers hold; openssl's exit status.
int make_unrelated_ca(const std::string& path);

// nginx on 127.0.0.1 and a free port, serving `www` (byte ranges native),
// with an access log of "<method> <uri> <range>" lines, a redirect
// "/redirect.mp4" -> "/video.mp4", a loop "/loop.mp4" and "/fresh/<file>",
// which closes the connection after each answer; the same over TLS
// on a second port, with a self-signed certificate for 127.0.0.1.
class NginxUpstream {
 public:
  NginxUpstream();
  ~NginxUpstream();
  NginxUpstream(const NginxUpstream&) = delete;
  NginxUpstream& operator=(const NginxUpstream&) = delete;

  std::string url(const std::string& path) const;
  std::string tls_url(const std::string& path) const;
  // The certificate that the TLS port presents (PEM file).
  std::string certificate() const { return dir_ + "/cert.pem"; }
  std::string www() const { return dir_ + "/www"; }
  std::uint16_t port() const { return port_; }
  std::uint16_t tls_port() const { return tls_port_; }
  // Access log lines written so far (nginx logs a request when it ends).
  std::vector<std::string> access_log() const;
  // For each HTTPS request ended so far: "r" when its TLS session was
  // resumed, "." when it had a full handshake.
  std::vector<std::string> tls_sessions() const;
  // For each HTTPS request ended so far: nginx's number of its connection.
  std::vector<std::string> tls_connections() const;
  // Waits until the log holds at least `count` lines.
  std::vector<std::string> wait_for_log(std::size_t count) const;

 private:
  std::string dir_;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  pid_t pid_ = -1;
};

// A loopback HTTP server whose every connection runs a test's script.
class ScriptedUpstream {
 public:
  // `request_head`: what the proxy sent, up to the blank line.
  using Script =
      std::function<void(ScriptedUpstream& self, int fd, const std::string& request_head)>;
  // Listens on `address` (IPv4), loopback unless told.
  explicit ScriptedUpstream(Script script, const std::string& address = "127.0.0.1");
  ~ScriptedUpstream();
  ScriptedUpstream(const ScriptedUpstream&) = delete;
  ScriptedUpstream& operator=(const ScriptedUpstream&) = delete;

  std::string url(const std::string& path = "/v.mp4") const;
  std::vector<std::string> requests();
  // Scripts may wait on this; set by release() and at destruction.
  bool wait_release(std::chrono::milliseconds limit);
  void release();
  // The time a script noted that the proxy closed its connection.
  void note_closed();
  std::optional<std::chrono::steady_clock::time_point> closed_at();

 private:
  void accept_loop();

  Script script_;
  int listener_ = -1;
  std::string address_;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;
  std::mutex lock_;
  std::condition_variable released_cv_;
  bool released_ = false;
  bool stopping_ = false;
  std::vector<std::thread> connections_;
  std::vector<int> fds_;
  std::vector<std::string> requests_;
  std::optional<std::chrono::steady_clock::time_point> closed_at_;
};

// Sends all of `bytes`; false when the peer is gone.
bool send_text(int fd, const std::string& bytes);
// Closes with a reset rather than a FIN.
void close_with_reset(int fd);

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
  std::vector<std::string> header_names() const;
};

// One device connection to the proxy.
class DeviceConnection {
 public:
  explicit DeviceConnection(std::uint16_t port, const std::string& host = "127.0.0.1");
  ~DeviceConnection();
  DeviceConnection(const DeviceConnection&) = delete;
  DeviceConnection& operator=(const DeviceConnection&) = delete;

  void send(const std::string& bytes);
  // One response: the body by Content-Length, or up to the close when it has
  // none; no body for a HEAD. nullopt when no whole head came in time.
  std::optional<Reply> read_reply(bool head_request = false, std::chrono::milliseconds limit = 30s);
  // Only the head; the body stays unread.
  std::optional<Reply> read_head(std::chrono::milliseconds limit = 30s);
  // Reads what comes until the close; false when no close came in time.
  // `reset` tells whether the close was a reset.
  bool read_to_close(std::string& out, std::chrono::milliseconds limit, bool* reset = nullptr);
  int fd() const { return fd_; }
  void reset_now();  // closes with a reset

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);  // false: closed or time-out
  int fd_ = -1;
  std::string buffered_;
  bool eof_ = false;
};

std::string request_text(const std::string& method, const std::string& target,
                         const std::string& extra_headers = "");

// "http://127.0.0.1:<port>/<key>.mp4" -> port and key.
std::pair<std::uint16_t, std::string> split_proxy_url(const std::string& url);

// An IPv4 address of this machine other than loopback; "" when none.
std::string non_loopback_address();

// Polls `done` every 10 ms up to `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);

}  // namespace lumeway::test
