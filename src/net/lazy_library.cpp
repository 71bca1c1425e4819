#include "net/lazy_library.h"

#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace lumeway::net {

namespace {

void* open_library(const std::string& soname, std::string& error) {
#ifdef _WIN32
  HMODULE module = ::LoadLibraryA(soname.c_str());
  if (!module) error = "error " + std::to_string(::GetLastError());
  return reinterpret_cast<void*>(module);
#else
  // Local: the library's symbols must not bind anything else in the process.
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    error = why ? why : "unknown error";
  }
  return handle;
#endif
}

void* find_symbol(void* handle, const char* name) {
#ifdef _WIN32
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle), name));
#else
  return ::dlsym(handle, name);
#endif
}

}  // namespace

void* LazyLibrary::symbol(const char* name) {
  // Never closed: a loaded library may have registered exit handlers (OpenSSL
  // does), which run after main returns and must still find its code.
  std::call_once(open_once_, [this] { handle_ = open_library(soname_, open_error_); });
  if (!handle_) throw std::runtime_error("cannot load " + soname_ + ": " + open_error_);
  void* address = find_symbol(handle_, name);
  if (!address) throw std::runtime_error(std::string("no ") + name + " in " + soname_);
  return address;
}

}  // namespace lumeway::net
