// A DLNA/UPnP MediaRenderer driven through its AVTransport service by SOAP.
//
// The description is read once, at construction; after that the object holds
// only constants, so it is shared freely between threads without a lock and
// every call is a separate HTTP request on a new connection.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "devices/device.h"

namespace lumeway {

// Larger SOAP answers are refused; real ones are well under 1 KiB.
inline constexpr std::size_t MAX_SOAP_ANSWER_BYTES = 1024 * 1024;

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

class Tv : public Device {
 public:
  // Fetches and reads the description at `location`. Fetch and XML failures
  // pass through unchanged; no AVTransport service is TvError
  // "device_unsupported".
  explicit Tv(const std::string& location, TvOptions options = {});

  DeviceKind kind() const noexcept override { return DeviceKind::dlna; }
  const std::string& control() const noexcept { return control_; }

  std::string state() override;
  void play_url(const std::string& url, const std::string& title = "X video") override;
  void control_action(const std::string& action) override;

  // One AVTransport action; `args` (already escaped) follow the instance
  // number. Returns the answer text; an error status throws TvError
  // "playback_failed"; a request without an answer throws HttpError.
  std::string _soap(const std::string& action, const std::string& args = "");

 private:
  struct Description;
  Tv(Description description, TvOptions options);
  static Description fetch_description(const std::string& location, const TvOptions& options);

  double now() const;
  void sleep(double seconds) const;

  std::string control_;
  TvOptions options_;
};

}  // namespace lumeway
