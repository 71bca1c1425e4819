#include "net/lazy_library.h"

#include <stdexcept>

namespace lumeway::net {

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
