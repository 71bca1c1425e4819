// A DLNA/UPnP MediaRenderer driven through its AVTransport service by SOAP.
//
// The description is read once, at construction; after that the object holds
// only constants, so it is shared freely between threads without a lock and
// every call is a separate HTTP request on a new connection. The service
// descriptions (SCPDs) that seeking and the volume scale need are fetched
// on first need, once per renderer, under a lock of their own.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/coded_error.h"
#include "devices/device.h"

namespace lumeway {

// Time-outs and the start-of-playback poll, in seconds. Tests shorten them or
// drive the poll with a clock of their own.
struct TvOptions {
  double description_timeout = 8;
  double soap_timeout = 10;
  double poll_interval = 0.5;
  double stopped_grace = 5;           // STOPPED after Play is tolerated this long
  double start_limit = 10;            // PLAYING must be reported within this
  std::function<double()> now;        // monotonic seconds; steady clock when empty
  std::function<void(double)> sleep;  // waits that long; a real sleep when empty
};

// A renderer's UPnP error answer: CodedError "playback_failed" with the number
// the answer gave (nullopt when it gave none).
class UpnpError : public CodedError {
 public:
  UpnpError(const std::string& message, std::optional<long> upnp_code)
      : CodedError(message, ErrorCode::playback_failed), upnp_code_(upnp_code) {}
  std::optional<long> upnp_code() const noexcept { return upnp_code_; }

 private:
  std::optional<long> upnp_code_;
};

// Description fetches follow at most this many redirects.
inline constexpr long MAX_DESCRIPTION_REDIRECTS = 5;

class DlnaRenderer : public Device {
 public:
  // Fetches and reads the description at `location`. Fetch and XML failures
  // pass through unchanged; no AVTransport service is CodedError
  // "device_unsupported".
  explicit DlnaRenderer(const std::string& location, TvOptions options = {});

  DeviceKind kind() const noexcept override { return DeviceKind::dlna; }
  const std::string& control() const noexcept { return control_; }
  // The AVTransport type the description declares, used in every call.
  const std::string& service_type() const noexcept { return service_type_; }

  std::string state() override;
  // `size`, when known, goes into the DIDL-Lite metadata.
  void play_url(const std::string& url, const std::string& title = "X video",
                std::optional<long long> size = std::nullopt) override;
  void control_action(const std::string& action) override;
  // GetTransportInfo, GetPositionInfo and RenderingControl's GetVolume (the
  // last divided by the SCPD's Volume maximum).
  PlaybackStatus playback_status() override;
  // "device_unsupported" when the AVTransport SCPD lists no Seek.
  void seek(double position) override;
  // "device_unsupported" without a RenderingControl service.
  void set_volume(double level) override;
  bool has_rendering_control() const noexcept { return rendering_.has_value(); }

  // One AVTransport action; `args` (already escaped) follow the instance
  // number. Returns the answer text; an error status throws UpnpError; a
  // request without an answer throws HttpError.
  std::string call_soap(const std::string& action, const std::string& args = "");

 private:
  struct Description;
  // A service's control address, type and SCPD address ("" when none).
  struct Service {
    std::string control;
    std::string type;
    std::string scpd;
  };
  DlnaRenderer(Description description, TvOptions options);
  static Description fetch_description(const std::string& location, const TvOptions& options);

  double now() const;
  void sleep(double seconds) const;
  std::string call_service(const std::string& control, const std::string& service_type,
                           const std::string& action, const std::string& args);
  bool offers_seek();
  long volume_maximum();

  std::string control_;
  std::string service_type_;
  std::string transport_scpd_;
  std::optional<Service> rendering_;
  TvOptions options_;
  std::mutex scpd_lock_;                // guards the two below, fetches included
  std::optional<bool> seek_offered_;    // from the AVTransport SCPD
  std::optional<long> volume_maximum_;  // from the RenderingControl SCPD
};

}  // namespace lumeway
