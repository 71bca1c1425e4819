// The command line of a started Windows program, built on any system.
#include "util/windows_command_line.h"

#include <gtest/gtest.h>

namespace lumeway {
namespace {

// The program path is always quoted; an argument only if it is empty or holds a space, tab or
// quote. An empty one left bare would vanish.
TEST(WindowsCommandLine, QuotesOnlyWhereTheArgvParserNeedsIt) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Backslashes double only before a quote, including the closing one, which a single trailing
  // backslash would escape. Before an inner quote, one backslash becomes three.
  const Case cases[] = {
      {{}, R"("C:\p\x.exe")"},
      {{"--proxy", "8080"}, R"("C:\p\x.exe" --proxy 8080)"},
      {{""}, R"("C:\p\x.exe" "")"},
      {{"two words"}, R"("C:\p\x.exe" "two words")"},
      {{"tab\there"}, "\"C:\\p\\x.exe\" \"tab\there\""},
      {{R"(C:\data folder\)"}, R"("C:\p\x.exe" "C:\data folder\\")"},
      {{R"(C:\plain\)"}, R"("C:\p\x.exe" C:\plain\)"},
      {{R"(say "hi")"}, R"("C:\p\x.exe" "say \"hi\"")"},
      {{R"(a\"b)"}, R"("C:\p\x.exe" "a\\\"b")"},
      {{R"(a\\b c)"}, R"("C:\p\x.exe" "a\\b c")"},
      {{"caf\xc3\xa9 \xc3\xa9t\xc3\xa9"}, "\"C:\\p\\x.exe\" \"caf\xc3\xa9 \xc3\xa9t\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_command_line(R"(C:\p\x.exe)", c.args), c.line) << c.line;
  }
}

}  // namespace
}  // namespace lumeway
