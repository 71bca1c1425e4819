/*
 * Drives a renderer over HTTP. Construction fetches the device description and keeps the service
 * addresses found in it; later calls post SOAP actions to those addresses. Every action goes
 * through call_service(), which turns bad statuses and oversized answers into exceptions, and
 * state() is the question that starting, seeking and status reports build on. Seeking and volume
 * also need facts from the service descriptions, which are fetched on first use and cached behind
 * one mutex.
 */
#include "renderers/dlna_renderer.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "base/coded_error.h"
#include "net/http_client.h"
#include "renderers/device_factory.h"
#include "renderers/dlna_description.h"
#include "renderers/dlna_playback_soap.h"
#include "renderers/dlna_services.h"
#include "renderers/dlna_soap.h"
#include "util/url_reference.h"
#include "util/utf8_text.h"

namespace lumeway {

// Carries the result of fetch_description() to the private constructor, so that one fetch can
// initialise the base class and the members together.
struct DlnaRenderer::Description {
  DeviceInfo info;
  std::string control;
  std::string service_type;
  std::string transport_scpd;
  std::optional<Service> rendering;
};

namespace {

bool is_success(long status) { return status >= 200 && status < 300; }

// The description's fields as the device object shows them.
DeviceInfo device_info(const std::string& location, const DescriptionFields& fields) {
  DeviceInfo info;
  info.location = location;
  info.host = url_host(location);
  // An absent or empty friendly name falls back to the host, so info.host has to be set before
  // this.
  const std::string& name =
      fields.friendly_name && !fields.friendly_name->empty() ? *fields.friendly_name : info.host;
  info.name = std::string(strip_unicode_space(name));
  info.manufacturer = std::string(strip_unicode_space(fields.manufacturer));
  info.model_name = std::string(strip_unicode_space(fields.model_name));
  return info;
}

}  // namespace

// Gets everything from one GET: the body is parsed once for the device fields and once more for
// the service list. It throws on a status outside 200 to 299, on a body over the limit and on a
// description without an AVTransport control address.
DlnaRenderer::Description DlnaRenderer::fetch_description(const std::string& location,
                                                          const TvOptions& options) {
  HttpRequest request;
  request.method = "GET";
  request.url = location;
  request.http_only = true;  // a location from the network must not reach files or other schemes
  request.follow_redirects = true;  // http and https only, as above
  request.max_redirects = MAX_DESCRIPTION_REDIRECTS;
  request.lan_device = true;
  request.connect_timeout = request.read_timeout = request.total_timeout =
      options.description_timeout;
  request.max_body = MAX_DESCRIPTION_BYTES;
  HttpResponse response = http_request(request);
  if (!is_success(response.status)) {
    throw std::runtime_error("HTTP error " + std::to_string(response.status) +
                             " fetching the device description");
  }
  // Checked before parsing, so that a cut body is reported as too large and not as broken XML.
  if (response.truncated) throw DescriptionError("device description is larger than 1 MiB");

  DescriptionFields fields = read_device_description(response.body);
  // Only an absent address means there is no service. One that is present but empty passes and is
  // dealt with below.
  if (!fields.control_url) {
    throw CodedError("device has no AVTransport service", ErrorCode::device_unsupported);
  }
  // Relative references count from where the description was found.
  const std::string& base = response.effective_url.empty() ? location : response.effective_url;
  // The control address starts out as the base, which is what an empty reference stands for; a
  // non-empty one replaces it below. The device info keeps the location that was asked for, even
  // when redirects led elsewhere.
  Description description{device_info(location, fields), base, fields.service_type, "", {}};
  if (!fields.control_url->empty()) {
    description.control = resolve_url_reference(base, *fields.control_url);
  }
  // Keeps "" as "" and does not turn it into the base: fetch_service_description() takes an empty
  // address to mean that there is no SCPD to fetch.
  auto resolve = [&base](const std::string& ref) {
    return ref.empty() ? std::string() : resolve_url_reference(base, ref);
  };
  // The later matching service in document order wins, as for AVTransport.
  for (const ServiceEntry& entry : read_service_list(response.body)) {
    if (entry.type == fields.service_type) description.transport_scpd = resolve(entry.scpd_url);
    if (is_rendering_control_type(entry.type)) {
      const std::string control = resolve(entry.control_url);
      // An empty control address falls back to the base, as for AVTransport, while an empty SCPD
      // address stays empty.
      description.rendering =
          Service{control.empty() ? base : control, entry.type, resolve(entry.scpd_url)};
    }
  }
  return description;
}

namespace {

// An SCPD, or nullopt when it cannot be fetched or read: the renderer then
// gets the benefit of the doubt.
std::optional<ServiceDescription> fetch_service_description(const std::string& url,
                                                            double timeout) {
  if (url.empty()) return std::nullopt;
  try {
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.http_only = true;
    request.follow_redirects = true;
    request.max_redirects = MAX_DESCRIPTION_REDIRECTS;
    request.lan_device = true;
    request.connect_timeout = request.read_timeout = request.total_timeout = timeout;
    request.max_body = MAX_SCPD_BYTES;
    HttpResponse response = http_request(request);
    // A cut SCPD counts as unread, because an action missing from it might stand in the part that
    // was lost.
    if (!is_success(response.status) || response.truncated) return std::nullopt;
    return read_service_description(response.body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

[[noreturn]] void cannot_do_that() {
  throw CodedError(DEVICE_CANNOT_MESSAGE, ErrorCode::device_unsupported);
}

}  // namespace

DlnaRenderer::DlnaRenderer(const std::string& location, TvOptions options)
    : DlnaRenderer(fetch_description(location, options), std::move(options)) {}

DlnaRenderer::DlnaRenderer(Description description, TvOptions options)
    : Device(std::move(description.info)),
      control_(std::move(description.control)),
      service_type_(std::move(description.service_type)),
      transport_scpd_(std::move(description.transport_scpd)),
      rendering_(std::move(description.rendering)),
      options_(std::move(options)) {}

// Only differences between two readings are used, so the starting point of the clock does not
// matter. It must never run backwards, or the limits in play_url() would stretch.
double DlnaRenderer::now() const {
  if (options_.now) return options_.now();
  using Seconds = std::chrono::duration<double>;
  return std::chrono::duration_cast<Seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void DlnaRenderer::sleep(double seconds) const {
  if (options_.sleep) return options_.sleep(seconds);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string DlnaRenderer::call_soap(const std::string& action, const std::string& args) {
  return call_service(control_, service_type_, action, args);
}

// Posts one action to any service of the renderer and returns the answer as UTF-8. A status of 400
// or more throws UpnpError, whose code control_action() examines; other statuses outside 200 to
// 299 and answers over the limit throw a plain runtime_error.
std::string DlnaRenderer::call_service(const std::string& control, const std::string& service_type,
                                       const std::string& action, const std::string& args) {
  HttpRequest request;
  request.method = "POST";
  request.url = control;
  request.http_only = true;
  request.lan_device = true;
  request.headers = {"Content-Type: " + std::string(SOAP_CONTENT_TYPE),
                     "SOAPACTION: " + soap_action_value(action, service_type)};
  request.body = soap_body(action, args, service_type);
  request.connect_timeout = request.read_timeout = request.total_timeout = options_.soap_timeout;
  request.max_body = MAX_SOAP_ANSWER_BYTES;
  HttpResponse response = http_request(request);

  // Tested before truncation, so that a long error page still ends up as an UpnpError.
  if (response.status >= 400) {
    // An error answer cut at the limit is still searched in what was read.
    const std::string answer = utf8_lossy(response.body);
    throw UpnpError(upnp_error_message(action, answer), upnp_error_code(answer));
  }
  if (!is_success(response.status)) {
    throw std::runtime_error(action + ": unexpected HTTP status " +
                             std::to_string(response.status));
  }
  if (response.truncated) throw std::runtime_error(action + ": answer is larger than 1 MiB");
  return utf8_lossy(response.body);
}

// An answer without a readable state gives "UNKNOWN", which matches none of the words the callers
// test for: play_url() then sends Stop and keeps polling, and seek() goes ahead. Failed requests
// still throw.
std::string DlnaRenderer::state() {
  return find_transport_state(call_soap("GetTransportInfo")).value_or("UNKNOWN");
}

// Stops what is playing, sets the new address, starts it and then blocks until the renderer
// reports PLAYING. Play acts on the address set just before it, so the order of the calls matters.
// A failure in any of them, the polls included, ends the method with that exception.
void DlnaRenderer::play_url(const std::string& url, const std::string& title,
                            std::optional<long long> size) {
  const std::string before = state();
  if (before != "STOPPED" && before != "NO_MEDIA_PRESENT") call_soap("Stop");
  call_soap("SetAVTransportURI", set_uri_arguments(url, title, size));
  call_soap("Play", "<Speed>1</Speed>");

  const double start = now();
  for (;;) {
    // Tested between polls, so a slow state() call can overrun the limit by as long as it takes.
    if (now() - start >= options_.start_limit) {
      throw CodedError("TV did not start playback in time", ErrorCode::playback_failed);
    }
    const std::string word = state();
    if (word == "PLAYING") return;
    // A renderer may still report its old state just after Play. With the default options STOPPED
    // is tolerated at 3 seconds and fails at 5.5, while other words, such as TRANSITIONING, are
    // polled until the start limit.
    if ((word == "STOPPED" || word == "NO_MEDIA_PRESENT") &&
        now() - start > options_.stopped_grace) {
      throw CodedError("TV did not start playback (state " + word + ")",
                       ErrorCode::playback_failed);
    }
    sleep(options_.poll_interval);
  }
}

// Sends the action first and asks for the state only if it is refused, so the usual case costs one
// request. A refusal counts as success when the renderer is already in a state the action aims
// for.
void DlnaRenderer::control_action(const std::string& action) {
  // The action, its arguments and the states in which it has nothing to do.
  struct Step {
    const char* soap;
    const char* args;
    std::vector<std::string_view> done_in;
  };
  Step step;
  if (action == "stop") {
    step = {"Stop", "", {"STOPPED", "NO_MEDIA_PRESENT"}};
  } else if (action == "pause") {
    step = {"Pause", "", {"PAUSED_PLAYBACK"}};
  } else if (action == "play") {
    step = {"Play", "<Speed>1</Speed>", {"PLAYING"}};
  } else {
    // Unknown words are turned down before any request is sent.
    throw CodedError("unknown action " + action, ErrorCode::bad_request);
  }
  try {
    call_soap(step.soap, step.args);
  } catch (const UpnpError& e) {
    // Renderers refuse Pause when paused, Play when playing: already done.
    if (e.upnp_code() != UPNP_TRANSITION_NOT_AVAILABLE) throw;
    // Holds a state word and hides the now() method inside this handler.
    std::string now;
    try {
      now = state();
    } catch (const std::exception&) {
      // Names e because a bare throw here would pass on the failure of state(), the exception now
      // being handled.
      throw e;  // the refusal says more than a failed question after it
    }
    for (std::string_view done : step.done_in) {
      if (now == done) return;
    }
    // The inner handler is finished by now, so this passes on the original refusal.
    throw;
  }
}

// The answer is worked out once and kept, also when the fetch failed and Seek is merely assumed.
// The lock is held during the fetch, so a second caller waits for the result instead of fetching
// again; volume_maximum() uses the same lock and waits too.
bool DlnaRenderer::offers_seek() {
  std::lock_guard<std::mutex> lock(scpd_lock_);
  if (!seek_offered_) {
    auto scpd = fetch_service_description(transport_scpd_, options_.description_timeout);
    // An SCPD that lists no action at all says nothing either way.
    seek_offered_ = !scpd || scpd->actions.empty() || scpd->offers("Seek");
  }
  return *seek_offered_;
}

// Needs rendering_ to be set, which both callers check first. The default maximum is cached just
// like one that was read.
long DlnaRenderer::volume_maximum() {
  std::lock_guard<std::mutex> lock(scpd_lock_);
  if (!volume_maximum_) {
    auto scpd = fetch_service_description(rendering_->scpd, options_.description_timeout);
    volume_maximum_ = scpd && scpd->volume_maximum ? *scpd->volume_maximum : DEFAULT_VOLUME_MAXIMUM;
  }
  return *volume_maximum_;
}

// A failure of state() reaches the caller; failures in the later questions only leave their fields
// empty.
PlaybackStatus DlnaRenderer::playback_status() {
  PlaybackStatus status{state(), {}, {}, {}};
  // Position and volume are extras: a renderer that fails them still has a state.
  try {
    PositionInfo info = read_position_info(call_soap("GetPositionInfo"));
    status.position = info.position;
    status.duration = info.duration;
  } catch (const std::exception&) {
  }
  // Has a try block of its own, so that a failed position query does not cost the volume as well.
  if (rendering_) {
    try {
      const long maximum = volume_maximum();
      status.volume =
          read_volume_level(call_service(rendering_->control, rendering_->type, "GetVolume",
                                         std::string(MASTER_CHANNEL_ARGUMENTS)),
                            maximum);
    } catch (const std::exception&) {
    }
  }
  return status;
}

// Asks about support first, so a renderer without Seek is refused without a question about its
// state.
void DlnaRenderer::seek(double position) {
  if (!offers_seek()) cannot_do_that();
  // Renderers accept a seek while stopped and do nothing with it.
  const std::string word = state();
  if (word == "STOPPED" || word == "NO_MEDIA_PRESENT") {
    throw CodedError("nothing is playing on this device", ErrorCode::nothing_playing);
  }
  call_soap("Seek", seek_arguments(position));
}

void DlnaRenderer::set_volume(double level) {
  if (!rendering_) cannot_do_that();
  // The reverse of read_volume_level(): a level of 0.25 on a scale of 50 gives 12.5, which lround
  // takes to 13.
  const long volume = std::lround(level * static_cast<double>(volume_maximum()));
  call_service(rendering_->control, rendering_->type, "SetVolume", set_volume_arguments(volume));
}

std::shared_ptr<Device> make_dlna_device(const std::string& location) {
  return std::make_shared<DlnaRenderer>(location);
}

}  // namespace lumeway
