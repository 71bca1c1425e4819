/*
 * Checks the plain-text diagnostics report, which is put together from the saved state, the
 * devices seen and the end of the log. build_diagnostics_text takes all three as arguments, so its
 * tests write no files, while diagnostics_text works from the store's folder and creates the state
 * if there is none. Both give five heading lines, then the devices, then the log part, so the
 * tests split the text and pick lines by index.
 */
#include "store/diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "store/reports.h"
#include "store/state.h"
#include "store_fixture.h"

namespace lumeway {
namespace {

using store_test::PlainDevice;
using store_test::write_text;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Text that ends in a newline gives a last empty string, so the line count below also shows that
// the report does not end with one.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

std::shared_ptr<Device> device(DeviceKind kind, const std::string& maker,
                               const std::string& model) {
  DeviceInfo info;
  // Name and address appear in none of the expected lines: the report describes a device by kind,
  // maker and model.
  info.name = "Somebody's TV";
  info.host = "10.0.0.2";
  info.manufacturer = maker;
  info.model_name = model;
  return std::make_shared<PlainDevice>(info, kind);
}

class DiagnosticsTest : public store_test::StoreTest {};

TEST_F(DiagnosticsTest, LinesInOrderWithDevicesAndNoLog) {
  Json state = parse_json(R"({"install_id": "0123456789abcdef", "consent": {"reports": true}})");
  std::vector<std::shared_ptr<Device>> devices = {device(DeviceKind::dlna, "Samsung", ""),
                                                  device(DeviceKind::cast, "Google", ""),
                                                  device(DeviceKind::dlna, "LG", "OLED55")};
  std::vector<std::string> lines = split(build_diagnostics_text(state, devices, std::nullopt));
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "Lumeway 1.0.1");
  EXPECT_THAT(lines[1], StartsWith("OS: Linux "));
  EXPECT_THAT(lines[2], StartsWith("Runtime: C++20 ("));
  EXPECT_EQ(lines[3], "Install: 01234567");
  EXPECT_EQ(lines[4], "Anonymous reports: True");
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 5, lines.end()),
              ElementsAre("Devices seen:", "  dlna Samsung", "  cast Google", "  dlna LG OLED55",
                          "Recent log:", "  (empty)"));
}

TEST_F(DiagnosticsTest, ReportsChoiceWords) {
  auto line_for = [](const char* consent) {
    Json state = parse_json(std::string(R"({"install_id": "x", "consent": )") + consent + "}");
    return split(build_diagnostics_text(state, {}, std::nullopt))[4];
  };
  EXPECT_EQ(line_for(R"({"reports": false})"), "Anonymous reports: False");
  EXPECT_EQ(line_for(R"({"reports": null})"), "Anonymous reports: not chosen yet");
  // 1 is not a boolean, so it counts as no choice and not as a yes.
  EXPECT_EQ(line_for(R"({"reports": 1})"), "Anonymous reports: not chosen yet");
}

TEST_F(DiagnosticsTest, FreshFolderEndsWithEmptyLogAndCreatesState) {
  // No log file exists yet, which gives the (empty) line, unlike a log file that exists but has no
  // text. get_state must then find the same install id, so the report has saved the one it
  // printed.
  std::string text = diagnostics_text(store(), {});
  EXPECT_TRUE(text.ends_with("\nDevices seen:\nRecent log:\n  (empty)")) << text;
  Json state = get_state(store());
  EXPECT_EQ(split(text)[3], "Install: " + state["install_id"].get<std::string>().substr(0, 8));
  EXPECT_EQ(split(text)[4], "Anonymous reports: not chosen yet");
}

TEST_F(DiagnosticsTest, LogTailIsTheLast40Lines) {
  std::string log_text;
  for (int i = 1; i <= 100; ++i) log_text += "line " + std::to_string(i) + "\n";
  write_text(file(LOG_FILE_NAME), log_text);
  std::vector<std::string> lines = split(diagnostics_text(store(), {}));
  auto recent = std::find(lines.begin(), lines.end(), "Recent log:");
  ASSERT_NE(recent, lines.end());
  std::vector<std::string> tail(recent + 1, lines.end());
  ASSERT_EQ(tail.size(), 40u);
  EXPECT_EQ(tail.front(), "line 61");
  EXPECT_EQ(tail.back(), "line 100");
}

TEST_F(DiagnosticsTest, EmptyLogAddsNoLine) {
  write_text(file(LOG_FILE_NAME), "");
  EXPECT_TRUE(diagnostics_text(store(), {}).ends_with("\nRecent log:"));
}

TEST(LastLines, Table) {
  // A final newline does not begin another line, a carriage return before a newline is dropped,
  // and blank lines in between are kept.
  EXPECT_THAT(last_lines("a\nb\nc\n", 2), ElementsAre("b", "c"));
  EXPECT_THAT(last_lines("a\r\nb", 5), ElementsAre("a", "b"));
  EXPECT_THAT(last_lines("a\n\nb\n", 5), ElementsAre("a", "", "b"));
  EXPECT_TRUE(last_lines("", 40).empty());
}

}  // namespace
}  // namespace lumeway
