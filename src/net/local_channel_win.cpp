// The local channel on Windows: a named pipe whose name comes from the path
// the POSIX version binds its socket to, open to this user only and never to
// remote clients. A file at that path marks a live listener (as the socket
// file does on POSIX), so that removing it makes new clients find nobody.
// Descriptors are C runtime descriptors over the pipe handles, opened for
// overlapped I/O so that every read and write waits against a deadline.
#include "net/local_channel.h"

// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cwctype>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "net/win_handle.h"

namespace lumeway {
namespace {

constexpr DWORD PIPE_BUFFER_BYTES = 4096;
// A client that finds every instance busy waits this long for one.
constexpr DWORD BUSY_WAIT_MS = 2000;
// The lock covers one byte far past any content, so that the pid written
// into the file stays readable while it is held (Windows locks are
// mandatory: a locked range cannot be read through other handles).
constexpr DWORD LOCK_OFFSET_HIGH = 0x100;

[[noreturn]] void fail(const char* what, DWORD error = ::GetLastError()) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

struct LocalFreer {
  void operator()(void* p) const noexcept { ::LocalFree(p); }
};

HANDLE os_handle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Hands `h` to a C runtime descriptor that closes it.
UniqueFd adopt(HANDLE h) {
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    fail("open pipe descriptor", ERROR_TOO_MANY_OPEN_FILES);
  }
  return UniqueFd(fd);
}

std::wstring user_sid_text();

// The pipe's name: this user's SID, so that each account has names of its
// own and none can take another's first; then the path's characters,
// lower-cased, hashed (FNV-1a), so that each data folder has its own channel.
std::wstring pipe_name(const std::filesystem::path& path) {
  std::wstring text = std::filesystem::absolute(path).lexically_normal().wstring();
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (wchar_t c : text) {
    hash ^= static_cast<std::uint64_t>(::towlower(c));
    hash *= 0x100000001b3ULL;
  }
  wchar_t hex[17];
  std::swprintf(hex, 17, L"%016llx", static_cast<unsigned long long>(hash));
  return std::wstring(L"\\\\.\\pipe\\lumeway-") + user_sid_text() + L"-" + path.stem().wstring() +
         L"-" + hex;
}

// This process's user, as a SID in a buffer of its own.
std::vector<unsigned char> token_user(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0 || size > 4096) return {};
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  return buffer;
}

std::vector<unsigned char> user_of_process(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  UniqueWinHandle token(raw);
  return token_user(token.get());
}

SID* sid_in(std::vector<unsigned char>& token_user_buffer) {
  if (token_user_buffer.empty()) return nullptr;
  return static_cast<SID*>(reinterpret_cast<TOKEN_USER*>(token_user_buffer.data())->User.Sid);
}

bool process_is_this_user(ULONG pid) {
  std::vector<unsigned char> mine = user_of_process(::GetCurrentProcess());
  UniqueWinHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  std::vector<unsigned char> theirs = user_of_process(process.get());
  SID* a = sid_in(mine);
  SID* b = sid_in(theirs);
  return a && b && ::EqualSid(a, b);
}

// This process's user's SID as text ("S-1-5-21-..."). Throws
// std::system_error when it cannot be read.
std::wstring user_sid_text() {
  std::vector<unsigned char> mine = user_of_process(::GetCurrentProcess());
  SID* sid = sid_in(mine);
  if (!sid) fail("read the user's SID");
  wchar_t* sid_text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &sid_text)) fail("format the user's SID");
  std::unique_ptr<wchar_t, LocalFreer> sid_owner(sid_text);
  return std::wstring(sid_text);
}

// A descriptor that lets this user alone open the pipe.
std::unique_ptr<void, LocalFreer> owner_only_descriptor() {
  std::wstring sddl = L"D:P(A;;GA;;;" + user_sid_text() + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    fail("make the pipe's security descriptor");
  }
  return std::unique_ptr<void, LocalFreer>(descriptor);
}

HANDLE new_instance(const std::wstring& name, bool first) {
  auto descriptor = owner_only_descriptor();
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  HANDLE h = ::CreateNamedPipeW(
      name.c_str(), open_mode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, PIPE_BUFFER_BYTES, PIPE_BUFFER_BYTES, 0, &attributes);
  if (h == INVALID_HANDLE_VALUE) fail("create the control pipe");
  return h;
}

DWORD remaining_ms(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

// The state of one overlapped step (ReadFile, WriteFile, ConnectNamedPipe).
struct Overlapped {
  UniqueWinHandle event{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  OVERLAPPED o{};
  Overlapped() {
    if (!event) fail("create an event");
    o.hEvent = event.get();
  }
};

// Waits for the pending step of `ov` on `h`; false on time-out (the step is
// cancelled and done with). `error` gets the step's failure, 0 on success.
bool finish(HANDLE h, Overlapped& ov, DWORD wait_ms, DWORD& moved, DWORD& error) {
  DWORD waited = ::WaitForSingleObject(ov.o.hEvent, wait_ms);
  if (waited != WAIT_OBJECT_0) {
    ::CancelIoEx(h, &ov.o);
    // The step must be over before its OVERLAPPED goes.
    if (::GetOverlappedResult(h, &ov.o, &moved, TRUE)) {
      error = 0;
      return true;  // it finished meanwhile
    }
    return false;
  }
  error = ::GetOverlappedResult(h, &ov.o, &moved, FALSE) ? 0 : ::GetLastError();
  return true;
}

}  // namespace

LocalListener listen_local(const std::filesystem::path& path) {
  // First instance only: a pipe of that name that another process made
  // (and could read our clients through) makes this fail.
  UniqueFd fd = adopt(new_instance(pipe_name(path), true));
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  UniqueWinHandle marker(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (marker.get() == INVALID_HANDLE_VALUE) {
    (void)marker.release();
    fail("create the control marker");
  }
  return {std::move(fd), path};
}

void remove_local_file(const LocalListener& listener) noexcept {
  // The pipe is this listener's own (first instance); a successor's marker
  // cannot be told from ours, and a successor makes its own anew.
  std::error_code ignored;
  std::filesystem::remove(listener.path, ignored);
}

UniqueFd accept_local(LocalListener& listener, std::chrono::milliseconds wait) {
  HANDLE h = os_handle(listener.fd.get());
  Overlapped ov;
  DWORD moved = 0;
  DWORD error = 0;
  if (!::ConnectNamedPipe(h, &ov.o)) {
    error = ::GetLastError();
    if (error == ERROR_IO_PENDING) {
      DWORD ms = static_cast<DWORD>(std::max<long long>(0, wait.count()));
      if (!finish(h, ov, ms, moved, error)) return UniqueFd();
    }
  }
  if (error == ERROR_NO_DATA) {
    // A client came and went: the instance is made ready for the next.
    ::DisconnectNamedPipe(h);
    return UniqueFd();
  }
  if (error != 0 && error != ERROR_PIPE_CONNECTED) fail("accept on the control pipe", error);
  // The connected instance becomes the connection and a fresh one listens.
  // One instance of the name lives all the while, so no other process can
  // take the name meanwhile.
  UniqueFd fresh = adopt(new_instance(pipe_name(listener.path), false));
  UniqueFd accepted = std::move(listener.fd);
  listener.fd = std::move(fresh);
  return accepted;
}

UniqueFd connect_local(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                            "connect control pipe");
  }
  std::wstring name = pipe_name(path);
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Identification only: the server may learn who we are, not act as us.
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                             nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      UniqueFd fd = adopt(h);
      ULONG server = 0;
      if (!::GetNamedPipeServerProcessId(h, &server) || !process_is_this_user(server)) {
        throw std::system_error(std::make_error_code(std::errc::permission_denied),
                                "the control pipe is another user's");
      }
      return fd;
    }
    DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
      throw std::system_error(std::make_error_code(std::errc::connection_refused),
                              "connect control pipe");
    }
    if (error != ERROR_PIPE_BUSY) fail("connect control pipe", error);
    ::WaitNamedPipeW(name.c_str(), BUSY_WAIT_MS);
  }
  throw std::system_error(std::make_error_code(std::errc::connection_refused),
                          "the control pipe stays busy");
}

bool peer_is_this_user(int fd) {
  ULONG client = 0;
  return ::GetNamedPipeClientProcessId(os_handle(fd), &client) && process_is_this_user(client);
}

std::string read_line(int fd, std::size_t max_bytes, Deadline deadline) {
  HANDLE h = os_handle(fd);
  std::string line;
  char buf[512];
  for (;;) {
    Overlapped ov;
    DWORD got = 0;
    DWORD error = 0;
    if (!::ReadFile(h, buf, sizeof buf, &got, &ov.o)) {
      error = ::GetLastError();
      if (error == ERROR_IO_PENDING && !finish(h, ov, remaining_ms(deadline), got, error)) {
        throw NoAnswerInTime("no answer in time");
      }
    } else if (!::GetOverlappedResult(h, &ov.o, &got, TRUE)) {
      error = ::GetLastError();
    }
    if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ||
        (error == 0 && got == 0)) {
      throw PeerClosed("closed before a whole line");
    }
    if (error != 0 && error != ERROR_MORE_DATA) fail("read control pipe", error);
    std::string_view part(buf, got);
    std::size_t end = part.find('\n');
    line.append(part.substr(0, end));
    if (line.size() + (end == std::string_view::npos ? 0 : 1) > max_bytes) {
      throw std::runtime_error("line too long");
    }
    if (end != std::string_view::npos) return line;
    if (remaining_ms(deadline) == 0) throw NoAnswerInTime("no answer in time");
  }
}

void write_all(int fd, std::string_view text, Deadline deadline) {
  HANDLE h = os_handle(fd);
  while (!text.empty()) {
    Overlapped ov;
    DWORD put = 0;
    DWORD error = 0;
    DWORD size = static_cast<DWORD>(std::min<std::size_t>(text.size(), PIPE_BUFFER_BYTES));
    if (!::WriteFile(h, text.data(), size, &put, &ov.o)) {
      error = ::GetLastError();
      if (error == ERROR_IO_PENDING && !finish(h, ov, remaining_ms(deadline), put, error)) {
        throw std::runtime_error("cannot write in time");
      }
    } else if (!::GetOverlappedResult(h, &ov.o, &put, TRUE)) {
      error = ::GetLastError();
    }
    if (error != 0) fail("write control pipe", error);
    text.remove_prefix(put);
  }
}

UniqueFd try_lock_exclusive(const std::filesystem::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("open lock file");
  UniqueFd fd = adopt(h);
  OVERLAPPED at{};
  at.OffsetHigh = LOCK_OFFSET_HIGH;
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD error = ::GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return UniqueFd();
    fail("lock", error);
  }
  return fd;  // the lock goes with the handle
}

void record_lock_owner(int lock_fd) noexcept {
  HANDLE h = os_handle(lock_fd);
  std::string pid = std::to_string(::GetCurrentProcessId()) + "\n";
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(h, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) return;
  DWORD put = 0;
  ::WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &put, nullptr);
}

}  // namespace lumeway
