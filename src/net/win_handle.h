// A Windows kernel handle that closes itself, as UniqueFd does for
// descriptors. Windows only: for the *_win.cpp files.
#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>

namespace lumeway {

// Calls that fail give either null or INVALID_HANDLE_VALUE, as each will.
struct WinHandleCloser {
  void operator()(HANDLE h) const noexcept {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using UniqueWinHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, WinHandleCloser>;

}  // namespace lumeway
