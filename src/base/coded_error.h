// The host's one error type: a message, an optional code and, set only by the
// play flow, the compatibility event of the attempt. The code becomes text
// only where a reply (or the proxy's control answer) is written.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/json.h"

namespace lumeway {

enum class ErrorCode {
  bad_request,
  no_device,
  device_unreachable,
  device_unsupported,
  playback_failed,
  nothing_playing,
  no_network,
  unsupported_site,
  source_error,
  no_video,
  offline,
};

// The code as replies carry it ("bad_request", ...).
const char* error_code_text(ErrorCode code) noexcept;

// The code whose text is `text`; nullopt for any other text.
std::optional<ErrorCode> error_code_named(std::string_view text) noexcept;

class CodedError : public std::runtime_error {
 public:
  explicit CodedError(const std::string& message, std::optional<ErrorCode> code = std::nullopt)
      : std::runtime_error(message), code_(code) {}

  const std::optional<ErrorCode>& code() const noexcept { return code_; }
  // Null while absent.
  const Json& report() const noexcept { return report_; }
  void set_report(Json report) { report_ = std::move(report); }

 private:
  std::optional<ErrorCode> code_;
  Json report_;
};

// A required request member is missing; its text is the member's name in
// single quotes ("'url'"), with no code.
class MissingMember : public std::runtime_error {
 public:
  explicit MissingMember(const std::string& name) : std::runtime_error("'" + name + "'") {}
};

}  // namespace lumeway
