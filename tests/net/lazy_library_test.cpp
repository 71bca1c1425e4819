/*
 * Checks a library handle that is opened by its first symbol lookup, using the system's C library
 * as a real target. The cases cover a call through a typed function pointer, failures that repeat
 * on each lookup, and a first lookup raced by several threads.
 */
#include "net/lazy_library.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lumeway::net {
namespace {

// A library every process of the system can load, holding abs and strlen.
#ifdef _WIN32
constexpr const char* C_LIBRARY = "msvcrt.dll";
#else
constexpr const char* C_LIBRARY = "libc.so.6";
#endif

TEST(LazyLibrary, FindsAFunctionAndCallsIt) {
  LazyLibrary libc(C_LIBRARY);
  auto abs_fn = lazy_function<int (*)(int)>(libc, "abs");
  EXPECT_EQ(abs_fn(-7), 7);
  EXPECT_EQ(libc.symbol("abs"), libc.symbol("abs"));
}

TEST(LazyLibrary, MissingLibraryOrSymbolThrowsEveryTime) {
  // Constructed outside the try block: a missing library must not throw until a symbol is asked
  // for.
  LazyLibrary missing("liblumeway-no-such-library.so.9");
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      missing.symbol("anything");
      FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("cannot load liblumeway-no-such-library.so.9"),
                std::string::npos)
          << e.what();
    }
  }
  LazyLibrary libc(C_LIBRARY);
  EXPECT_THROW(
      {
        try {
          libc.symbol("lumeway_no_such_symbol");
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(e.what(), std::string("no lumeway_no_such_symbol in ") + C_LIBRARY);
          // Rethrown so that the surrounding EXPECT_THROW still sees the exception after its text
          // was checked.
          throw;
        }
      },
      std::runtime_error);
}

TEST(LazyLibrary, FirstUseFromManyThreadsOpensOnce) {
  LazyLibrary libc(C_LIBRARY);
  std::vector<void*> found(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < found.size(); ++i) {
    // The index is captured by value because the loop goes on changing it; each thread writes its
    // own element, so no lock is needed.
    threads.emplace_back([&, i] { found[i] = libc.symbol("strlen"); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<void*>(found.begin(), found.end()).size(), 1u);
  EXPECT_NE(found[0], nullptr);
}

}  // namespace
}  // namespace lumeway::net
