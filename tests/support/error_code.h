// A coded error's code as replies write it, "" when it has none: what tests
// compare, so that a failure message shows the word.
#pragma once

#include <string>

#include "base/coded_error.h"

namespace lumeway::test {

inline std::string code_text(const CodedError& e) {
  return e.code() ? error_code_text(*e.code()) : "";
}

}  // namespace lumeway::test
