// A TLS client stream to a Cast receiver's control port.
//
// Cast receivers present self-signed certificates and expect no server name,
// so the peer is not verified and no SNI is sent: that is the protocol the
// device speaks, not a shortcut.
//
// A TLS session (OpenSSL's SSL object, Schannel's context) must not be used
// from two threads at once, while a Cast channel reads on one thread and
// writes on others. So the socket is non-blocking, every TLS call is made
// under one mutex, and the waiting for readiness (poll) happens outside it.
// One source file per system: cast_tls_posix.cpp (OpenSSL), cast_tls_win.cpp
// (Schannel).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lumeway {

// A failure of the stream; what() describes the operating-system or TLS error.
class CastTlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CastTlsStream {
 public:
  // Opens a TCP connection within connect_timeout seconds, then completes the
  // TLS handshake within handshake_timeout seconds. Throws CastTlsError.
  // A later write that can hand the device no byte for write_stall_timeout
  // seconds fails.
  static std::unique_ptr<CastTlsStream> connect(const std::string& host, std::uint16_t port,
                                                double connect_timeout, double handshake_timeout,
                                                double write_stall_timeout = 10.0);
  ~CastTlsStream();
  CastTlsStream(const CastTlsStream&) = delete;
  CastTlsStream& operator=(const CastTlsStream&) = delete;

  // Blocks until some bytes arrive; returns how many, 0 at the end of the
  // stream. Throws CastTlsError on a read error.
  std::size_t read_some(char* out, std::size_t size);
  // Blocks until all of data is written. Throws CastTlsError, also when the
  // device takes no byte for the write-stall time: a peer that stops reading
  // must not hold a writer (and the write lock it holds) for ever.
  void write_all(std::string_view data);
  // Ends any blocked and every later read and write, from any thread, any
  // number of times. The descriptor itself is released by the destructor.
  void shutdown() noexcept;

 private:
  // The system's socket and TLS session.
  struct Session;
  CastTlsStream(std::unique_ptr<Session> session, double write_stall);

  std::unique_ptr<Session> session_;
  double write_stall_;   // seconds
  std::mutex tls_lock_;  // held for each single TLS call
  std::atomic<bool> shut_{false};
};

}  // namespace lumeway
