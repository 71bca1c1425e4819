#include <dlfcn.h>

#include "net/lazy_library.h"

namespace lumeway::net {

void* LazyLibrary::open_library(const std::string& soname, std::string& error) {
  // Local: the library's symbols must not bind anything else in the process.
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    error = why ? why : "unknown error";
  }
  return handle;
}

void* LazyLibrary::find_symbol(void* handle, const char* name) { return ::dlsym(handle, name); }

}  // namespace lumeway::net
