// A shared library opened on its first use rather than at process start.
//
// The browser starts a host for every connection and most connections never
// make a web request, so the host programs do not link libcurl and OpenSSL
// (about thirty shared objects with their dependencies): they load them the
// first time a function of theirs is called.
#pragma once

#include <mutex>
#include <string>

namespace lumeway::net {

class LazyLibrary {
 public:
  // `soname` is the file name the dynamic linker looks up, e.g. "libcurl.so.4".
  explicit LazyLibrary(std::string soname) : soname_(std::move(soname)) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The address of `name`, opening the library on the first call
  // (thread-safe). Throws std::runtime_error when the library or the symbol
  // is missing; a library that failed to open is not tried again.
  void* symbol(const char* name);

  const std::string& soname() const { return soname_; }

 private:
  // The system's part (lazy_library_posix.cpp, lazy_library_win.cpp).
  static void* open_library(const std::string& soname, std::string& error);
  static void* find_symbol(void* handle, const char* name);

  std::string soname_;
  std::once_flag open_once_;
  void* handle_ = nullptr;
  std::string open_error_;
};

// `symbol` cast to the function pointer type `Fn`.
template <typename Fn>
Fn lazy_function(LazyLibrary& library, const char* name) {
  return reinterpret_cast<Fn>(library.symbol(name));
}

}  // namespace lumeway::net
