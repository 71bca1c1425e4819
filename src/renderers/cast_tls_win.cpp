#include "renderers/cast_tls.h"

// Schannel through SSPI on a non-blocking Winsock socket. Schannel does no
// socket work: ciphertext is read into `received`, decrypted records wait in
// `plain`, and encrypted records not yet sent wait in `unsent`, all under the
// stream's TLS lock.

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <schannel.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "util/deadline.h"

namespace lumeway {
namespace {

using Clock = std::chrono::steady_clock;

// How long a blocked reader or writer waits before it looks again; see
// cast_tls_posix.cpp.
constexpr int READ_RECHECK_MS = 1000;
constexpr int WRITE_RECHECK_MS = 100;
// Bytes asked of the socket at once.
constexpr int RECEIVE_CHUNK = 16 * 1024;
// The largest TLS record (header and 2^14 + 2048 bytes of ciphertext): a
// record still incomplete at this size is not one.
constexpr std::size_t MAX_RECORD = 5 + 16384 + 2048;
// The content type of a TLS record that carries an alert.
constexpr unsigned char ALERT_RECORD = 21;
// The server's handshake flight (certificates included) held at once.
constexpr std::size_t MAX_HANDSHAKE_INPUT = 64 * 1024;

int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// The system's text for an error code, without the final full stop.
std::string system_text(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0 || !text) return "";
  while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ' ||
                   text[n - 1] == L'.')) {
    --n;
  }
  std::string out;
  int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  if (size > 0) {
    out.resize(static_cast<std::size_t>(size));
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), size, nullptr,
                          nullptr);
  }
  ::LocalFree(text);
  return out;
}

std::string winsock_text(int err) {
  std::string text = system_text(static_cast<DWORD>(err));
  std::string code = "Winsock error " + std::to_string(err);
  return text.empty() ? code : text + " (" + code + ")";
}

std::string sspi_text(SECURITY_STATUS status) {
  char code[32];
  std::snprintf(code, sizeof code, "SSPI status 0x%08lX", static_cast<unsigned long>(status));
  std::string text = system_text(static_cast<DWORD>(status));
  return text.empty() ? code : text + " (" + code + ")";
}

class Socket {
 public:
  explicit Socket(SOCKET s = INVALID_SOCKET) noexcept : s_(s) {}
  Socket(Socket&& other) noexcept : s_(std::exchange(other.s_, INVALID_SOCKET)) {}
  Socket& operator=(Socket&& other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  SOCKET get() const noexcept { return s_; }

 private:
  SOCKET s_;
};

struct Credentials {
  CredHandle handle{};
  bool held = false;
  Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials() {
    if (held) ::FreeCredentialsHandle(&handle);
  }
};

struct SecurityContext {
  CtxtHandle handle{};
  bool held = false;
  SecurityContext() = default;
  SecurityContext(const SecurityContext&) = delete;
  SecurityContext& operator=(const SecurityContext&) = delete;
  ~SecurityContext() {
    if (held) ::DeleteSecurityContext(&handle);
  }
};

// A token SSPI allocated (ISC_REQ_ALLOCATE_MEMORY).
struct OutputToken {
  SecBuffer buffer{0, SECBUFFER_TOKEN, nullptr};
  OutputToken() = default;
  OutputToken(const OutputToken&) = delete;
  OutputToken& operator=(const OutputToken&) = delete;
  ~OutputToken() {
    if (buffer.pvBuffer) ::FreeContextBuffer(buffer.pvBuffer);
  }
};

// Waits for events on s; false when the time ran out first.
bool wait_ready(SOCKET s, short events, int timeout_ms) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = events;
  int r = ::WSAPoll(&p, 1, timeout_ms);
  if (r == SOCKET_ERROR) throw CastTlsError("WSAPoll failed: " + winsock_text(::WSAGetLastError()));
  return r > 0;
}

bool wait_until(SOCKET s, short events, Clock::time_point deadline) {
  for (;;) {
    int left = ms_left(deadline);
    if (left == 0) return false;
    if (wait_ready(s, events, left)) return true;
  }
}

// The outcome of a non-blocking connect: 0 once connected, else its error.
// select rather than WSAPoll: WSAPoll on Windows 10 before 2004 never
// reports a connect that failed.
int wait_connected(SOCKET s, Clock::time_point deadline) {
  for (;;) {
    int left = ms_left(deadline);
    if (left == 0) throw CastTlsError("timed out");
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval wait{left / 1000, (left % 1000) * 1000};
    int r = ::select(0, nullptr, &writable, &failed, &wait);
    if (r == SOCKET_ERROR)
      throw CastTlsError("select failed: " + winsock_text(::WSAGetLastError()));
    if (r == 0) continue;
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
      err = ::WSAGetLastError();
    }
    if (err == 0 && FD_ISSET(s, &failed)) err = WSAECONNREFUSED;
    return err;
  }
}

Socket tcp_connect(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) throw CastTlsError(winsock_text(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);

  std::string last_error = "no address";
  for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    Socket s{::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)};
    if (s.get() == INVALID_SOCKET) {
      last_error = winsock_text(::WSAGetLastError());
      continue;
    }
    u_long non_blocking = 1;
    if (::ioctlsocket(s.get(), FIONBIO, &non_blocking) != 0) {
      last_error = winsock_text(::WSAGetLastError());
      continue;
    }
    if (::connect(s.get(), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      int err = ::WSAGetLastError();
      if (err != WSAEWOULDBLOCK) {
        last_error = winsock_text(err);
        continue;
      }
      if ((err = wait_connected(s.get(), deadline)) != 0) {
        last_error = winsock_text(err);
        continue;
      }
    }
    BOOL one = TRUE;
    ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                 sizeof one);
    return s;
  }
  throw CastTlsError(last_error);
}

// Sends all of data within the deadline (the handshake's own messages).
void send_all(SOCKET s, const char* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    int n = ::send(s, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) throw CastTlsError("TLS handshake failed: " + winsock_text(err));
    if (!wait_until(s, POLLWRNORM, deadline)) throw CastTlsError("TLS handshake timed out");
  }
}

// What one non-blocking receive gave: bytes appended, the end of the stream,
// nothing yet, or a failure (its Winsock error).
struct Received {
  enum { bytes, end, would_block, failure } kind;
  int error = 0;
};

Received receive_into(SOCKET s, std::string& buffer) {
  const std::size_t old_size = buffer.size();
  buffer.resize(old_size + RECEIVE_CHUNK);
  int n = ::recv(s, buffer.data() + old_size, RECEIVE_CHUNK, 0);
  buffer.resize(old_size + static_cast<std::size_t>(std::max(n, 0)));
  if (n > 0) return {Received::bytes};
  if (n == 0) return {Received::end};
  int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return {Received::would_block};
  return {Received::failure, err};
}

constexpr DWORD HANDSHAKE_FLAGS = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                  ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                  ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;

}  // namespace

// Released in reverse order: the buffers, the TLS context, the credentials,
// the socket.
struct CastTlsStream::Session {
  Socket socket;
  Credentials credentials;
  SecurityContext context;
  SecPkgContext_StreamSizes sizes{};
  std::string received;  // ciphertext not yet decrypted
  std::string plain;     // decrypted bytes not yet read
  std::string unsent;    // encrypted records not yet sent
  bool ended = false;    // the device said goodbye or closed the connection

  // Runs the client side of the handshake; throws CastTlsError.
  void handshake(Clock::time_point deadline);
  // Decrypts what `received` holds into `plain`; false when a whole record
  // is still missing. Sets `ended` at the device's goodbye.
  bool decrypt();
};

void CastTlsStream::Session::handshake(Clock::time_point deadline) {
  SCHANNEL_CRED cred{};
  cred.dwVersion = SCHANNEL_CRED_VERSION;
  cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  // Receivers use self-signed certificates: no verification is possible.
  cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  wchar_t package[] = UNISP_NAME_W;
  SECURITY_STATUS status =
      ::AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr,
                                  nullptr, &credentials.handle, nullptr);
  if (status != SEC_E_OK) throw CastTlsError("cannot create TLS credentials: " + sspi_text(status));
  credentials.held = true;

  bool first = true;
  status = SEC_I_CONTINUE_NEEDED;
  while (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE) {
    if (!first && (received.empty() || status == SEC_E_INCOMPLETE_MESSAGE)) {
      if (received.size() >= MAX_HANDSHAKE_INPUT) {
        throw CastTlsError("TLS handshake failed: the device's messages are too large");
      }
      if (!wait_until(socket.get(), POLLRDNORM, deadline)) {
        throw CastTlsError("TLS handshake timed out");
      }
      Received r = receive_into(socket.get(), received);
      if (r.kind == Received::end) {
        throw CastTlsError("TLS handshake failed: connection closed by the device");
      }
      if (r.kind == Received::failure) {
        throw CastTlsError("TLS handshake failed: " + winsock_text(r.error));
      }
      if (r.kind == Received::would_block) continue;
    }
    SecBuffer in[2] = {
        {static_cast<unsigned long>(received.size()), SECBUFFER_TOKEN, received.data()},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
    OutputToken out;
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out.buffer};
    unsigned long attributes = 0;
    // No target name: receivers are addressed by IP and expect no SNI.
    status = ::InitializeSecurityContextW(
        &credentials.handle, first ? nullptr : &context.handle, nullptr, HANDSHAKE_FLAGS, 0, 0,
        first ? nullptr : &in_desc, 0, &context.handle, &out_desc, &attributes, nullptr);
    if (first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) context.held = true;
    first = false;
    if (status == SEC_E_INCOMPLETE_MESSAGE) continue;
    // The token goes out also with a failure: it is the alert that tells
    // the device why.
    if (out.buffer.pvBuffer && out.buffer.cbBuffer > 0) {
      try {
        send_all(socket.get(), static_cast<const char*>(out.buffer.pvBuffer), out.buffer.cbBuffer,
                 deadline);
      } catch (const CastTlsError&) {
        if (!FAILED(status)) throw;
      }
    }
    if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
      throw CastTlsError("TLS handshake failed: the device asks for a client certificate");
    }
    if (FAILED(status)) throw CastTlsError("TLS handshake failed: " + sspi_text(status));
    // Bytes after the handshake's messages are the device's first records.
    if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0 &&
        in[1].cbBuffer <= received.size()) {
      received.erase(0, received.size() - in[1].cbBuffer);
    } else {
      received.clear();
    }
  }
  if (status != SEC_E_OK) throw CastTlsError("TLS handshake failed: " + sspi_text(status));
  status = ::QueryContextAttributesW(&context.handle, SECPKG_ATTR_STREAM_SIZES, &sizes);
  if (status != SEC_E_OK) throw CastTlsError("TLS handshake failed: " + sspi_text(status));
}

bool CastTlsStream::Session::decrypt() {
  while (!received.empty() && !ended) {
    SecBuffer buffers[4] = {
        {static_cast<unsigned long>(received.size()), SECBUFFER_DATA, received.data()},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    // Records are taken whole, so the first byte is this record's type.
    const bool alert = static_cast<unsigned char>(received[0]) == ALERT_RECORD;
    SECURITY_STATUS status = ::DecryptMessage(&context.handle, &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      if (received.size() >= MAX_RECORD) throw CastTlsError("TLS read failed: oversized record");
      return false;
    }
    if (status == SEC_I_CONTEXT_EXPIRED) {
      ended = true;
      return true;
    }
    if (status == SEC_I_RENEGOTIATE) {
      throw CastTlsError("TLS read failed: the device asks for a renegotiation");
    }
    if (status != SEC_E_OK) throw CastTlsError("TLS read failed: " + sspi_text(status));
    // The record was decrypted in place: its text and the bytes after it
    // both point into `received`, so they are taken before it changes.
    std::size_t extra = 0;
    for (const SecBuffer& b : buffers) {
      if (b.BufferType == SECBUFFER_DATA && b.pvBuffer && b.cbBuffer > 0) {
        plain.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
      } else if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer <= received.size()) {
        extra = b.cbBuffer;
      }
    }
    received.erase(0, received.size() - extra);
    if (!plain.empty()) return true;
    // Windows reports the device's goodbye as SEC_I_CONTEXT_EXPIRED; Wine's
    // Schannel decrypts it as an alert with no text. A warning alert other
    // than the goodbye is rare enough to end the stream as well.
    if (alert) {
      ended = true;
      return true;
    }
  }
  return !plain.empty() || ended;
}

CastTlsStream::CastTlsStream(std::unique_ptr<Session> session, double write_stall)
    : session_(std::move(session)), write_stall_(write_stall) {}

CastTlsStream::~CastTlsStream() = default;

std::unique_ptr<CastTlsStream> CastTlsStream::connect(const std::string& host, std::uint16_t port,
                                                      double connect_timeout,
                                                      double handshake_timeout,
                                                      double write_stall_timeout) {
  auto session = std::make_unique<Session>();
  session->socket = tcp_connect(host, port, deadline_in(connect_timeout));
  session->handshake(deadline_in(handshake_timeout));
  return std::unique_ptr<CastTlsStream>(new CastTlsStream(std::move(session), write_stall_timeout));
}

std::size_t CastTlsStream::read_some(char* out, std::size_t size) {
  Session& s = *session_;
  for (;;) {
    if (shut_) return 0;
    {
      std::lock_guard<std::mutex> lock(tls_lock_);
      for (;;) {
        if (!s.plain.empty()) {
          std::size_t n = std::min(size, s.plain.size());
          std::memcpy(out, s.plain.data(), n);
          s.plain.erase(0, n);
          return n;
        }
        if (s.ended) return 0;
        if (s.decrypt()) continue;
        Received r = receive_into(s.socket.get(), s.received);
        if (r.kind == Received::bytes) continue;
        if (r.kind == Received::would_block) break;
        // The device closed without a TLS goodbye, or our own shutdown()
        // ended the socket: both end the stream.
        if (r.kind == Received::end || shut_) {
          s.ended = true;
          return 0;
        }
        throw CastTlsError(winsock_text(r.error));
      }
    }
    wait_ready(s.socket.get(), POLLRDNORM, READ_RECHECK_MS);
  }
}

void CastTlsStream::write_all(std::string_view data) {
  Session& s = *session_;
  std::size_t off = 0;
  auto stall_deadline = deadline_in(write_stall_);
  for (;;) {
    if (shut_) throw CastTlsError("the connection is closed");
    if (Clock::now() >= stall_deadline) {
      throw CastTlsError("write timed out: the device takes no data");
    }
    {
      std::lock_guard<std::mutex> lock(tls_lock_);
      // Records are sent whole and in order, whoever encrypted them.
      if (s.unsent.empty()) {
        if (off == data.size()) return;
        const std::size_t chunk =
            std::min<std::size_t>(data.size() - off, s.sizes.cbMaximumMessage);
        s.unsent.resize(s.sizes.cbHeader + chunk + s.sizes.cbTrailer);
        std::memcpy(s.unsent.data() + s.sizes.cbHeader, data.data() + off, chunk);
        SecBuffer buffers[4] = {
            {s.sizes.cbHeader, SECBUFFER_STREAM_HEADER, s.unsent.data()},
            {static_cast<unsigned long>(chunk), SECBUFFER_DATA, s.unsent.data() + s.sizes.cbHeader},
            {s.sizes.cbTrailer, SECBUFFER_STREAM_TRAILER,
             s.unsent.data() + s.sizes.cbHeader + chunk},
            {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
        SECURITY_STATUS status = ::EncryptMessage(&s.context.handle, 0, &desc, 0);
        if (status != SEC_E_OK) {
          s.unsent.clear();
          throw CastTlsError("TLS write failed: " + sspi_text(status));
        }
        s.unsent.resize(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
        off += chunk;
      }
      int n = ::send(s.socket.get(), s.unsent.data(),
                     static_cast<int>(std::min<std::size_t>(s.unsent.size(), INT_MAX)), 0);
      if (n > 0) {
        s.unsent.erase(0, static_cast<std::size_t>(n));
        stall_deadline = deadline_in(write_stall_);
        continue;
      }
      int err = ::WSAGetLastError();
      if (err != WSAEWOULDBLOCK) {
        if (shut_) throw CastTlsError("the connection is closed");
        throw CastTlsError(winsock_text(err));
      }
    }
    wait_ready(s.socket.get(), POLLWRNORM, WRITE_RECHECK_MS);
  }
}

void CastTlsStream::shutdown() noexcept {
  shut_ = true;
  ::shutdown(session_->socket.get(), SD_BOTH);
}

}  // namespace lumeway
