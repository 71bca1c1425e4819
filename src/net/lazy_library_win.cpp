/*
 * Windows lookups behind LazyLibrary::symbol: a failed load leaves the system's error number as
 * text for its exception, and a missing function comes back as null.
 */
#include <windows.h>

#include "net/lazy_library.h"

namespace lumeway::net {

void* LazyLibrary::open_library(const std::string& soname, std::string& error) {
  HMODULE module = ::LoadLibraryA(soname.c_str());
  if (!module) error = "error " + std::to_string(::GetLastError());
  return reinterpret_cast<void*>(module);
}

void* LazyLibrary::find_symbol(void* handle, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle), name));
}

}  // namespace lumeway::net
