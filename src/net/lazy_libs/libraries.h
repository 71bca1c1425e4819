// The shared libraries the host programs load on first use, and the macro
// their forwarding functions are written with.
#pragma once

#include "net/lazy_library.h"

namespace lumeway::net {

LazyLibrary& libcurl();
LazyLibrary& libssl();
LazyLibrary& libcrypto();

}  // namespace lumeway::net

// Declares `real`, the library's own `name`, looked up once per function.
#define LUMEWAY_REAL(library, name) \
  static const auto real =          \
      ::lumeway::net::lazy_function<decltype(&::name)>(::lumeway::net::library(), #name)
