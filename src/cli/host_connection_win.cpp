/*
 * Runs lumeway-host as a child process on Windows and exchanges frames with it over two anonymous
 * pipes. The constructor creates the pipes, starts the host with its ends of them and keeps the
 * other ends in Process. After that send writes a frame, and wait_reply collects bytes in buffer_
 * until take_reply finds the wanted reply there. Closing our ends is the only signal to stop; the
 * host is never killed, so it may outlive this object. Failed starts, writes and reads are thrown
 * as HostError, with the host's exit status added once the channel has broken and the status can
 * be had.
 */
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/channel_frame.h"
#include "cli/frame_reader.h"
#include "cli/host_connection.h"
#include "net/win_handle.h"
#include "util/process_spawn.h"
#include "util/windows_command_line.h"

namespace lumeway::client {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Releases what the list holds but not its memory, which belongs to the vector it was built in.
struct AttributeListDeleter {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const noexcept {
    ::DeleteProcThreadAttributeList(list);
  }
};

// Replies that are not ours before ours; a host sends one per request.
constexpr auto WAIT_TICK = std::chrono::milliseconds(200);
// An anonymous pipe cannot be waited on; it is peeked at this often.
constexpr auto PEEK_SLICE = std::chrono::milliseconds(10);
// A size hint for the system, not a limit on frames: a writer with more to send blocks until the
// reader has made room.
constexpr DWORD PIPE_BUFFER_BYTES = 64 * 1024;

std::string system_text(DWORD error) {
  return std::system_category().message(static_cast<int>(error));
}

HostError start_error(const std::string& why) {
  return HostError("cannot start lumeway-host: " + why);
}

// A pipe whose ends are not inheritable; the host's end is made so only
// for its start, through the explicit list.
struct Pipe {
  UniqueWinHandle read;
  UniqueWinHandle write;
  // The null security attributes are what make both ends uninheritable.
  Pipe() {
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, nullptr, PIPE_BUFFER_BYTES)) {
      throw start_error("pipe: " + system_text(::GetLastError()));
    }
    read.reset(r);
    write.reset(w);
  }
};

// Returns a second handle to the same object that a child may inherit; the original stays
// uninheritable and open, and the caller owns the copy.
UniqueWinHandle inheritable_copy(HANDLE h) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    throw start_error(system_text(::GetLastError()));
  }
  return UniqueWinHandle(copy);
}

// Where the host's standard error goes: ours, or the null device.
UniqueWinHandle host_error_handle(bool show_host_log) {
  if (show_host_log) {
    HANDLE ours = ::GetStdHandle(STD_ERROR_HANDLE);
    // A process without a console may have no standard error at all; the null device below then
    // takes its place.
    if (ours != nullptr && ours != INVALID_HANDLE_VALUE) return inheritable_copy(ours);
  }
  // Opened inheritable from the start, so this handle needs no copy.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE null = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, not with null.
  if (null == INVALID_HANDLE_VALUE) throw start_error("NUL: " + system_text(::GetLastError()));
  return UniqueWinHandle(null);
}

}  // namespace

struct HostConnection::Process {
  UniqueWinHandle process;
  UniqueWinHandle in;   // the host's standard input
  UniqueWinHandle out;  // the host's standard output
};

std::string default_host_binary(const std::string& argv0) {
  std::string self = current_executable();
  std::error_code ec;
  // When the system gives no path, argv0 is resolved against the working directory. Either way
  // only the folder is kept: "C:\tools\lumeway-cli.exe" leads to "C:\tools\lumeway-host.exe".
  fs::path own = self.empty() ? fs::absolute(path_from_utf8(argv0), ec) : path_from_utf8(self);
  return utf8_of(own.parent_path() / L"lumeway-host.exe");
}

// If this throws, the destructor does not run, so each handle has to be in an owning object from
// the moment it exists.
HostConnection::HostConnection(const std::string& binary, bool show_host_log)
    : process_(std::make_unique<Process>()) {
  fs::path program = path_from_utf8(binary);
  std::error_code ec;
  // Made absolute first, because a bare file name has no parent folder.
  fs::path folder = fs::absolute(program, ec).parent_path();
  std::wstring application = program.wstring();
  std::wstring line;
  try {
    // Building the line can throw other exceptions; they are turned into HostError, which is what
    // callers are promised.
    line = path_from_utf8(windows_command_line(binary, {caller_origin()})).wstring();
  } catch (const std::exception& e) {
    throw start_error(e.what());
  }

  Pipe to_host, from_host;
  UniqueWinHandle host_in = inheritable_copy(to_host.read.get());
  UniqueWinHandle host_out = inheritable_copy(from_host.write.get());
  UniqueWinHandle host_err = host_error_handle(show_host_log);
  // The host's ends must not stay open here. While this process held a write end of the reply
  // pipe, the end of the host would never show as a broken pipe, and wait_reply would run to its
  // time-out. The inheritable copies go the same way when the constructor returns.
  to_host.read.reset();
  from_host.write.reset();

  // Only these three handles reach the host, whatever else this process
  // holds inheritable at the moment.
  HANDLE inherited[] = {host_in.get(), host_out.get(), host_err.get()};
  // The first call is expected to fail; it only reports the size needed.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* raw = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(raw, 1, 0, &size)) {
    throw start_error(system_text(::GetLastError()));
  }
  // Declared after storage and inherited, so it is destroyed before them: the list lives in the
  // one and points at the other.
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, AttributeListDeleter>
      attributes(raw);
  if (!::UpdateProcThreadAttribute(raw, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
    throw start_error(system_text(::GetLastError()));
  }

  STARTUPINFOEXW startup{};
  // The size of the extended structure, which goes with EXTENDED_STARTUPINFO_PRESENT below; the
  // attribute list is read only with that flag.
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = host_in.get();
  startup.StartupInfo.hStdOutput = host_out.get();
  startup.StartupInfo.hStdError = host_err.get();
  startup.lpAttributeList = raw;
  PROCESS_INFORMATION info{};
  std::wstring directory = folder.wstring();
  // Inheritance has to be on (TRUE) for the handle list to work, and the list then narrows it to
  // the three handles. The command line is passed as a writable buffer because CreateProcessW may
  // change it. An empty directory becomes null, which means our own working directory.
  if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo,
                        &info)) {
    throw start_error(system_text(::GetLastError()));
  }
  // The thread handle is not needed and closes on return; the process handle is kept for waiting
  // and for the exit status.
  UniqueWinHandle thread(info.hThread);
  process_->process.reset(info.hProcess);
  process_->in = std::move(to_host.write);
  process_->out = std::move(from_host.read);
}

// Can block for the default grace of two seconds if the host lives on, even after an earlier
// close.
HostConnection::~HostConnection() { close(); }

void HostConnection::send(const Json& request) {
  std::string frame = frame_bytes(to_json_text(request));
  std::size_t done = 0;
  while (done < frame.size()) {
    DWORD n = 0;
    // At most 1048576 bytes go out per call, which also keeps the size within a DWORD: a frame of
    // 2500000 bytes takes at least three writes.
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(frame.size() - done, 1 << 20));
    // An empty handle means close has run; that gives the same error as a host that stopped
    // reading.
    if (!process_->in || !::WriteFile(process_->in.get(), frame.data() + done, want, &n, nullptr)) {
      throw HostError("lumeway-host does not take requests" + exit_text());
    }
    done += n;
  }
}

std::string HostConnection::wait_reply(const Json& id, std::chrono::milliseconds timeout,
                                       const std::function<void(double)>& on_wait) {
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  int foreign = 0;
  for (;;) {
    // Looks in the buffer before the clock, so a reply that is already here is returned even when
    // the time is up.
    if (auto body = take_reply(id, foreign)) return *body;
    auto now = Clock::now();
    if (now >= deadline) {
      throw HostError("no reply from lumeway-host within " +
                      std::to_string(timeout.count() / 1000) + " s");
    }
    if (on_wait) on_wait(std::chrono::duration<double>(now - start).count());
    if (!process_->out) throw HostError("lumeway-host ended without a reply" + exit_text());
    // The slice ends at the deadline at the latest, so the last one does not overrun the time-out.
    const auto tick_end = std::min<Clock::time_point>(now + WAIT_TICK, deadline);
    DWORD available = 0;
    for (;;) {
      // Peeking still succeeds while unread bytes are left, so a reply written just before the
      // host ended is not lost; it fails once the pipe is empty and the other end closed.
      if (!::PeekNamedPipe(process_->out.get(), nullptr, 0, nullptr, &available, nullptr)) {
        throw HostError("lumeway-host ended without a reply" + exit_text());
      }
      if (available > 0 || Clock::now() >= tick_end) break;
      std::this_thread::sleep_for(PEEK_SLICE);
    }
    // Back to the top, where the deadline is checked and on_wait is called again.
    if (available == 0) continue;
    // Read no further than the current frame, so memory stays bounded by it.
    std::size_t want = std::min<std::size_t>({bytes_missing(buffer_), available, 1 << 16});
    // No more is asked for than the peek found, so ReadFile returns without waiting. With the cap
    // of 65536 a body of 200000 bytes takes at least four passes.
    std::string chunk(want, '\0');
    DWORD n = 0;
    if (!::ReadFile(process_->out.get(), chunk.data(), static_cast<DWORD>(want), &n, nullptr) ||
        n == 0) {
      throw HostError("lumeway-host ended without a reply" + exit_text());
    }
    // Only the n bytes that were read count; the rest of chunk is filler.
    buffer_.append(chunk, 0, n);
  }
}

std::string HostConnection::exit_text() {
  // The host has closed its end; give it a moment to finish for its status.
  if (!process_->process || ::WaitForSingleObject(process_->process.get(), 500) != WAIT_OBJECT_0) {
    // Still running after half a second, or no process: the message then goes out without a
    // status.
    return "";
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process_->process.get(), &code)) return "";
  // The text begins with a space so that callers can append it as it is; status 3 gives " (exit
  // status 3)".
  if (code < 256) return " (exit status " + std::to_string(code) + ")";
  // An exception or a status from TerminateProcess: NTSTATUS-like, shown as such.
  char text[32];
  // Eight hex digits, as in 0xC0000005; the whole text is 25 characters and fits the buffer.
  std::snprintf(text, sizeof text, " (exit status 0x%08lX)", static_cast<unsigned long>(code));
  return text;
}

bool HostConnection::close(std::chrono::milliseconds grace) {
  // Both ends close before the wait, because the end of its input is what tells the host to
  // finish. Calling this again is harmless: the handles are already empty and only the wait is
  // repeated.
  process_->in.reset();
  process_->out.reset();
  if (!process_->process) return true;
  // A negative grace becomes 0, a plain check without waiting. The upper bound stays one below
  // INFINITE, so a huge grace cannot turn into a wait without end.
  DWORD wait = static_cast<DWORD>(std::clamp<long long>(grace.count(), 0, INFINITE - 1));
  return ::WaitForSingleObject(process_->process.get(), wait) == WAIT_OBJECT_0;
}

}  // namespace lumeway::client
