// Reads arbitrary bytes as a "reports.jsonl" text, as the upload and the
// trimming append do.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/reports_file.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  lumeway::ReportLines lines_read = lumeway::parse_report_lines(text);
  for (const auto& event : lines_read.events) (void)lumeway::to_json_text(event);
  std::string kept = lumeway::append_report_line(text, "{\"t\": 1}", 5);
  if (kept.empty() || kept.back() != '\n' || !kept.ends_with("{\"t\": 1}\n")) std::abort();
  std::size_t lines = 0;
  for (char c : kept) lines += c == '\n';
  if (lines > 5) std::abort();
  return 0;
}
