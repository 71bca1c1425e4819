// A coded error's code as replies write it, "" when it has none: what tests
// compare, so that a failure message shows the word.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/coded_error.h"

namespace lumeway::test {

inline std::string code_text(const CodedError& e) {
  return e.code() ? error_code_text(*e.code()) : "";
}

// Expects f() to throw a CodedError with exactly this message and code.
template <typename F>
void expect_coded_error(F&& f, const std::string& message, const std::string& code) {
  try {
    f();
    ADD_FAILURE() << "no failure, expected " << message;
  } catch (const CodedError& e) {
    EXPECT_EQ(e.what(), message);
    EXPECT_EQ(code_text(e), code);
  }
}

}  // namespace lumeway::test
