/*
 * Builds a plain-text report on this installation, its devices and the recent log. One function
 * gathers the state and the log from the store; the other formats those parts and adds the system
 * and compiler, so it needs no data folder. Lines are collected in a vector and joined at the end,
 * which keeps a final line break out. Missing parts of the state become placeholder words or an
 * empty field, not errors.
 */
#include "store/diagnostics.h"

#include "base/log.h"
#include "base/version.h"
#include "store/state.h"
#include "util/data_dir.h"
#include "util/file_io.h"
#include "util/system_info.h"

namespace lumeway {
namespace {

std::string runtime_description() {
  std::string compiler;
#if defined(__clang__)
  compiler = "clang " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) +
             "." + std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
  compiler = "GCC " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
             std::to_string(__GNUC_PATCHLEVEL__);
#elif defined(_MSC_VER)
  compiler = "MSVC " + std::to_string(_MSC_VER);
#else
  compiler = "unknown compiler";
#endif
  // __cplusplus holds a year and a month: 202002 / 100 is 2020, and % 100 leaves 20, so the text
  // says "C++20".
  return "Runtime: C++" + std::to_string(__cplusplus / 100 % 100) + " (" + compiler + ")";
}

std::string reports_word(const Json& state) {
  auto consent = state.find("consent");
  if (consent == state.end() || !consent->is_object()) return "not chosen yet";
  Json reports = consent->value("reports", Json());
  // Comparing whole JSON values keeps a text such as "true" or the number 1 from passing as a
  // choice.
  if (reports == Json(true)) return "True";
  if (reports == Json(false)) return "False";
  return "not chosen yet";
}

std::string install_prefix(const Json& state) {
  auto id = state.find("install_id");
  if (id == state.end()) return "";
  // An id that is not a string is shown as its JSON text instead of throwing.
  std::string text = id->is_string() ? id->get<std::string>() : to_json_text(*id);
  return text.substr(0, 8);
}

void strip_trailing_blanks(std::string& line) {
  auto end = line.find_last_not_of(" \t\r\n\v\f");
  // A line of blanks gives npos and is emptied. An empty model name leaves a blank at the end,
  // which goes here.
  line.erase(end == std::string::npos ? 0 : end + 1);
}

}  // namespace

std::vector<std::string> last_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> all;
  std::size_t start = 0;
  // A final line break opens no extra empty line: "a\nb\n" gives "a" and "b". With a count of 1,
  // `first` is then 1 and "b" is left.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);  // CR LF line ends
    all.push_back(line);
    start = end + 1;
  }
  std::size_t first = all.size() > count ? all.size() - count : 0;
  return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
}

std::string build_diagnostics_text(const Json& state,
                                   const std::vector<std::shared_ptr<Device>>& devices,
                                   const std::optional<std::string>& log_text) {
  std::vector<std::string> lines;
  lines.push_back(std::string("Lumeway ") + APP_VERSION);
  lines.push_back("OS: " + os_description());
  lines.push_back(runtime_description());
  lines.push_back("Install: " + install_prefix(state));
  lines.push_back("Anonymous reports: " + reports_word(state));
  lines.push_back("Devices seen:");
  for (const auto& device : devices) {
    std::string line = std::string("  ") + device->kind_word() + " " + device->manufacturer() +
                       " " + device->model_name();
    strip_trailing_blanks(line);
    lines.push_back(std::move(line));
  }
  lines.push_back("Recent log:");
  if (log_text) {
    for (auto& line : last_lines(*log_text, DIAGNOSTICS_LOG_LINES)) lines.push_back(line);
  } else {
    lines.push_back("  (empty)");
  }
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

std::string diagnostics_text(Store& store, const std::vector<std::shared_ptr<Device>>& devices) {
  Json state = get_state(store);
  std::optional<std::string> log_text;
  try {
    // A failed folder look-up or read leaves `log_text` unset, so the report still comes out, with
    // "(empty)" under the log heading.
    log_text = read_whole_file(store.folder() / LOG_FILE_NAME);
  } catch (const std::exception&) {
    // No data folder: no log to show.
  }
  return build_diagnostics_text(state, devices, log_text);
}

}  // namespace lumeway
