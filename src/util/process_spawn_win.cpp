#include <windows.h>

#include <memory>
#include <system_error>
#include <type_traits>

#include "net/win_handle.h"
#include "util/process_spawn.h"
#include "util/windows_command_line.h"

namespace lumeway {
namespace {

[[noreturn]] void throw_last_error(const std::string& what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) throw_last_error("not UTF-8: " + text);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), n);
  return wide;
}

std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
  if (n <= 0) return {};
  std::string text(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                        nullptr, nullptr);
  return text;
}

}  // namespace

long current_process_id() noexcept { return static_cast<long>(::GetCurrentProcessId()); }

void kill_process(long pid) noexcept {
  if (pid <= 0) return;
  UniqueWinHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  if (process) ::TerminateProcess(process.get(), 1);
}

bool is_own_helper_process(long pid, const std::string& program, const std::string& /*arg*/) {
  if (pid <= 0 || program.empty()) return false;
  // The program it runs, by its full path.
  UniqueWinHandle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process) return false;
  std::wstring buf(32768, L'\0');
  DWORD size = static_cast<DWORD>(buf.size());
  if (!::QueryFullProcessImageNameW(process.get(), 0, buf.data(), &size)) return false;
  return narrow(buf.substr(0, size)) == program;
}

std::string current_executable() {
  // Long paths may exceed MAX_PATH; the buffer grows to the system's limit.
  for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
    std::wstring buf(size, L'\0');
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), size);
    if (n == 0) return {};
    if (n < size) return narrow(buf.substr(0, n));
  }
  return {};
}

void spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  std::wstring application = widen(program);
  std::wstring line = widen(windows_command_line(program, args));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // No console, a process group of its own, no handle inherited, and out of
  // the browser's job, which ends everything in it with the host. A job
  // that forbids leaving it refuses the breakaway; the process then starts
  // inside it and lives only as long as the job.
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  BOOL started =
      ::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE,
                       flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup, &info);
  if (!started && ::GetLastError() == ERROR_ACCESS_DENIED) {
    started = ::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, flags,
                               nullptr, nullptr, &startup, &info);
  }
  if (!started) throw_last_error("cannot start " + program);
  // Nothing to reap on Windows; closing the handles lets the system forget it.
  UniqueWinHandle process(info.hProcess);
  UniqueWinHandle thread(info.hThread);
}

}  // namespace lumeway
