/*
 * Reports the Windows version through ntdll and converts times with the C runtime, each call
 * filling a local struct.
 */
#include <windows.h>

#include "util/system_info.h"

namespace lumeway {

const char* os_word() noexcept { return "win32"; }

std::string os_description() {
  // GetVersionEx reports what the program's manifest claims, not the
  // system; ntdll's RtlGetVersion tells the truth.
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW info{};
  // The call reads this size to know which structure it was given, so it must be set first.
  info.dwOSVersionInfoSize = sizeof info;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto get = ntdll ? reinterpret_cast<GetVersion>(
                         reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                   : nullptr;
  // A missing function or a nonzero status drops the numbers; otherwise the text reads like
  // "Windows 10.0.19045".
  if (!get || get(&info) != 0) return "Windows";
  return "Windows " + std::to_string(info.dwMajorVersion) + "." +
         std::to_string(info.dwMinorVersion) + "." + std::to_string(info.dwBuildNumber);
}

const char* text_file_line_end() noexcept { return "\r\n"; }

std::tm local_time(std::time_t when) {
  std::tm local{};
  // The destination comes first here, the reverse of POSIX localtime_r.
  localtime_s(&local, &when);
  return local;
}

std::tm utc_time(std::time_t when) {
  std::tm utc{};
  gmtime_s(&utc, &when);
  return utc;
}

}  // namespace lumeway
