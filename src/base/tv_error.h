// The host's one error type: a message, an optional code from the code table
// and, set only by the play flow, the compatibility event of the attempt.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "util/json.h"

namespace lumeway {

class TvError : public std::runtime_error {
 public:
  explicit TvError(const std::string& message, std::optional<std::string> code = std::nullopt)
      : std::runtime_error(message), code_(std::move(code)) {}

  const std::optional<std::string>& code() const noexcept { return code_; }
  // Null while absent.
  const Json& report() const noexcept { return report_; }
  void set_report(Json report) { report_ = std::move(report); }

 private:
  std::optional<std::string> code_;
  Json report_;
};

// A required request member is missing; its text is the member's name in
// single quotes ("'url'"), with no code.
class MissingMember : public std::runtime_error {
 public:
  explicit MissingMember(const std::string& name) : std::runtime_error("'" + name + "'") {}
};

}  // namespace lumeway
