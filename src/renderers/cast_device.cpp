/*
 * Drives a Cast receiver by question and answer over one channel that is opened on demand. An
 * operation takes the lock, gets the channel from live_connection and asks the receiver which
 * applications run; media work then attaches to the default receiver's transport and reads its
 * media status. Neither the application nor the session is remembered between operations, so each
 * command looks them up again and carries the session id just found. Replies pass through small
 * helpers that turn members of an unexpected kind into "none", and refusals become CodedError.
 */
#include "renderers/cast_device.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "base/coded_error.h"
#include "renderers/device_factory.h"
#include "util/url_parts.h"

namespace lumeway {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// The "//" put before a bare address is what makes split_url see an authority: "tv:8010" becomes
// "//tv:8010". Text that has a scheme is passed on as it is.
CastLocation parse_cast_location(const std::string& location) {
  // A bare "host:port" is read as the network location it names.
  const std::string text = location.find("://") == std::string::npos ? "//" + location : location;
  std::optional<UrlParts> parts = split_url(text);
  if (!parts || !parts->has_authority) {
    throw std::invalid_argument("invalid Cast address " + location);
  }
  std::uint16_t port = parts->port.value_or(0);
  return {host_in_lower_case(parts->host), port == 0 ? CAST_DEFAULT_PORT : port};
}

namespace {

DeviceInfo cast_info(const std::string& location, const std::string& host,
                     const std::optional<std::string>& name,
                     const std::optional<std::string>& model) {
  DeviceInfo info;
  info.location = location;
  info.host = host;
  // An empty name falls back to the host just as an absent one does.
  info.name = name && !name->empty() ? *name : host;
  info.manufacturer = "Google";
  info.model_name = model.value_or("");
  info.max_short_side = 720;
  info.prefers_direct = true;
  return info;
}

// Takes the pointer json_member gives, so a missing member or one that is not a string simply
// compares unequal and callers need no check of their own.
bool text_is(const Json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

bool type_is(const CastMessage& msg, std::string_view type) {
  return text_is(json_member(msg.payload, "type"), type);
}

std::string transport_of(const Json& app) {
  return json_member(app, "transportId")->get<std::string>();  // find_media_app checked it
}

// The first entry of a media status `status` list: none when the list is
// absent, not a list or empty; an entry that is not an object reads as empty.
std::optional<Json> first_media_status(const Json& payload) {
  const Json* list = json_member(payload, "status");
  if (!list || !list->is_array() || list->empty()) return std::nullopt;
  const Json& first = list->front();
  return first.is_object() ? first : Json::object();
}

// Negative once the deadline has passed, which play_url uses to tell that time is up.
double seconds_until(Clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - Clock::now()).count();
}

std::string refused_type(const CastMessage& msg) {
  const Json* type = json_member(msg.payload, "type");
  if (!type) return "no type";
  if (type->is_string()) return type->get<std::string>();
  return to_json_text(*type);
}

// The kind is tested before the value is read, so a requestId sent as text or as a fraction counts
// as no match instead of throwing.
bool answers(const CastMessage& msg, std::int64_t id) {
  const Json* value = json_member(msg.payload, "requestId");
  return value && value->is_number_integer() && value->get<std::int64_t>() == id;
}

// Tells which media messages belong to one LOAD: those that answer its
// requestId, and statuses naming a media session such an answer named.
class LoadFollower {
 public:
  // No session is known at first, so until the device answers this very id, statuses without it
  // are ignored.
  explicit LoadFollower(std::int64_t load_id) : load_id_(load_id) {}

  // The status entry to judge, an empty object for an answer without one, or
  // none when the message is not about this LOAD. A message of another type
  // than MEDIA_STATUS that answers the LOAD is its refusal (thrown).
  std::optional<Json> status_of(const CastMessage& msg) {
    const bool ours = answers(msg, load_id_);
    if (!type_is(msg, "MEDIA_STATUS")) {
      if (!ours) return std::nullopt;
      throw CodedError("Cast device refused the video (" + refused_type(msg) + ")",
                       ErrorCode::playback_failed);
    }
    const Json* list = json_member(msg.payload, "status");
    if (!list || !list->is_array())
      return ours ? std::optional<Json>(Json::object()) : std::nullopt;
    // An answer bearing our id also teaches us its session. If LOAD 3 is answered with
    // mediaSessionId 7, a later broadcast without id 3 is still followed when it names session 7,
    // while one about session 6 is not.
    if (ours) {
      std::optional<Json> first = first_media_status(msg.payload);
      if (!first) return Json::object();
      if (const Json* session = json_member(*first, "mediaSessionId");
          session && !session->is_null()) {
        // The cap keeps the list bounded however often the device answers. Past it a new session
        // is no longer learnt, but the status itself is still returned.
        if (sessions_.size() < MAX_SESSIONS &&
            std::find(sessions_.begin(), sessions_.end(), *session) == sessions_.end()) {
          sessions_.push_back(*session);
        }
      }
      return first;
    }
    // Broadcasts are searched through the whole list, as the known session need not be the first
    // entry.
    for (const Json& entry : *list) {
      const Json* session = json_member(entry, "mediaSessionId");
      if (session && std::find(sessions_.begin(), sessions_.end(), *session) != sessions_.end()) {
        return entry;
      }
    }
    return std::nullopt;
  }

 private:
  std::int64_t load_id_;
  static constexpr std::size_t MAX_SESSIONS = 16;  // one per answer to the LOAD
  // Ids stay JSON values, so they are compared in whatever kind the device sent them.
  std::vector<Json> sessions_;
};

// Being noreturn, it lets callers dereference their optional or pointer straight after the check
// that calls it.
[[noreturn]] void nothing_playing() {
  throw CodedError("nothing is playing on this device", ErrorCode::nothing_playing);
}

// A member that is a number of 0 or more.
std::optional<double> non_negative(const Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  double number = value->get<double>();
  // Written as a negated comparison because NaN fails every comparison and is thus rejected too;
  // infinity needs the second test.
  if (!(number >= 0) || !std::isfinite(number)) return std::nullopt;
  return number;
}

// Whole numbers are written without a fraction, as a sender library would.
Json json_number(double value) {
  // Below 9e15, which is under 2^53, a double holds whole numbers exactly and the cast cannot
  // overflow. So 90.0 is written as 90, while 90.5 stays a fraction.
  if (value == std::floor(value) && std::fabs(value) < 9e15) {
    return Json(static_cast<std::int64_t>(value));
  }
  return Json(value);
}

// What a command's answer other than the expected status type means.
void expect_answer(const CastMessage& answer, std::string_view type, const char* what) {
  // CastConn::request returns the first message with the matching id whatever its type, so a
  // refusal comes back like a normal answer and has to be told apart here.
  if (type_is(answer, type)) return;
  throw CodedError(
      std::string("Cast device refused the ") + what + " (" + refused_type(answer) + ")",
      ErrorCode::playback_failed);
}

}  // namespace

const std::map<std::string, std::string> CastDevice::PLAYER_STATES = {
    {"PLAYING", "PLAYING"},
    {"PAUSED", "PAUSED_PLAYBACK"},
    {"BUFFERING", "TRANSITIONING"},
    {"IDLE", "STOPPED"},
};

std::optional<Json> find_media_app(const Json& payload) {
  const Json* status = json_member(payload, "status");
  if (!status) return std::nullopt;
  const Json* apps = json_member(*status, "applications");
  if (!apps || !apps->is_array()) return std::nullopt;
  for (const Json& app : *apps) {
    if (!text_is(json_member(app, "appId"), CAST_APP_ID)) continue;
    const Json* transport = json_member(app, "transportId");
    // This test is what allows transport_of to read the id without checking. An entry that fails
    // it is passed over and the search goes on.
    if (transport && transport->is_string()) return app;
  }
  return std::nullopt;
}

CastDevice::CastDevice(const std::string& location, const std::optional<std::string>& name,
                       const std::optional<std::string>& model, CastDeviceTimings timings)
    : CastDevice(location, parse_cast_location(location), name, model, timings) {}

// The public constructor delegates here so that the location is parsed once for both the base
// class, which needs the host, and port_.
CastDevice::CastDevice(const std::string& location, const CastLocation& where,
                       const std::optional<std::string>& name,
                       const std::optional<std::string>& model, CastDeviceTimings timings)
    : Device(cast_info(location, where.host, name, model)), port_(where.port), timings_(timings) {}

CastDevice::~CastDevice() = default;

bool CastDevice::has_open_channel() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return conn_ && !conn_->closed();
}

// Call with lock_ held. The reference lasts for the operation, since only another call here
// replaces conn_; a channel that breaks midway is not reopened until then.
CastConn& CastDevice::live_connection() {
  if (!conn_ || conn_->closed()) {
    // A failure leaves the old connection in place; the next operation tries again.
    auto fresh = std::make_unique<CastConn>(host(), port_, timings_.conn);
    // The closed connection is destroyed, and its threads joined, only now that the new one
    // stands.
    conn_ = std::move(fresh);
  }
  return *conn_;
}

// The session id goes back in the JSON kind in which it was received.
Json cast_seek_payload(const Json& media_session, double position) {
  return Json{
      {"type", "SEEK"}, {"mediaSessionId", media_session}, {"currentTime", json_number(position)}};
}

Json cast_set_volume_payload(double level) {
  return Json{{"type", "SET_VOLUME"}, {"volume", {{"level", json_number(level)}}}};
}

// With `launch` the result always holds an application, because the wait below returns only a
// status that lists one; play_url dereferences it on that ground. Without `launch`, none means
// that the default media receiver is not running.
std::optional<Json> CastDevice::running_app(CastConn& conn, bool launch, Json* receiver) {
  CastMessage answer =
      conn.request(NS_RECV, Json{{"type", "GET_STATUS"}}, CAST_RECEIVER_ID, timings_.request);
  std::optional<Json> app = find_media_app(answer.payload);
  // Copied before the early return, so that the caller gets the volume even when no application is
  // found.
  if (receiver) *receiver = answer.payload;
  if (app || !launch) return app;

  // Sent without request(), which would hand back the first message with this id even if the
  // application were not listed in it yet.
  conn.send(NS_RECV,
            Json{{"type", "LAUNCH"}, {"appId", CAST_APP_ID}, {"requestId", conn.next_id()}});
  // Any receiver status that lists the application will do, also one queued
  // before the launch went out.
  CastMessage status = conn.wait(
      [](const CastMessage& m) {
        return type_is(m, "RECEIVER_STATUS") && find_media_app(m.payload);
      },
      timings_.launch);
  return find_media_app(status.payload);
}

// Attaching comes first because a destination must be connected before it is messaged; repeating
// it on the same channel sends nothing. Only the first status entry is used, and an answer without
// a status list reads as none.
std::optional<Json> CastDevice::media_status(CastConn& conn, const std::string& transport) {
  conn.attach(transport);
  CastMessage answer =
      conn.request(NS_MEDIA, Json{{"type", "GET_STATUS"}}, transport, timings_.request);
  return first_media_status(answer.payload);
}

namespace {

// A missing or empty status, a state that is not text and an unknown word all end as "STOPPED",
// which current_session in turn takes as not playing.
std::string state_word(const std::optional<Json>& status) {
  if (!status || status->empty()) return "STOPPED";
  const Json* player = json_member(*status, "playerState");
  if (!player || !player->is_string()) return "STOPPED";
  auto word = CastDevice::PLAYER_STATES.find(player->get<std::string>());
  return word == CastDevice::PLAYER_STATES.end() ? "STOPPED" : word->second;
}

std::optional<double> receiver_volume(const Json& payload) {
  const Json* status = json_member(payload, "status");
  const Json* volume = status ? json_member(*status, "volume") : nullptr;
  std::optional<double> level = non_negative(volume ? json_member(*volume, "level") : nullptr);
  // A level of 1.2 is reported as 1, whereas a negative one has already become none.
  if (level && *level > 1) level = 1;
  return level;
}

}  // namespace

// Asks for the full status, so it costs as many round trips as playback_status does.
std::string CastDevice::state() { return playback_status().state; }

PlaybackStatus CastDevice::playback_status() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  CastConn& conn = live_connection();
  Json receiver;
  std::optional<Json> app = running_app(conn, false, &receiver);
  // The volume comes from the receiver, not the player, so it is filled in before the early
  // returns below.
  PlaybackStatus out{"NO_MEDIA_PRESENT", {}, {}, receiver_volume(receiver)};
  if (!app) return out;
  std::optional<Json> status = media_status(conn, transport_of(*app));
  // Taken as soon as the answer is in, so that the time spent reading it can be added to a PLAYING
  // position; a paused player does not move and gets no correction.
  const auto received = Clock::now();
  out.state = state_word(status);
  if (!status || status->empty()) return out;
  out.position = non_negative(json_member(*status, "currentTime"));
  if (const Json* media = json_member(*status, "media")) {
    out.duration = non_negative(json_member(*media, "duration"));
    // A duration of 0 counts as unknown, while a position of 0 is kept.
    if (out.duration && *out.duration <= 0) out.duration.reset();
  }
  // The status tells where the player was when it was written.
  if (out.position && out.state == "PLAYING") {
    *out.position += std::chrono::duration<double>(Clock::now() - received).count();
  }
  return out;
}

// Never launches the application: a command makes sense only for a session that already exists,
// and each missing piece ends in the same "nothing playing" error.
std::pair<Json, std::string> CastDevice::current_session(CastConn& conn, bool must_play) {
  std::optional<Json> app = running_app(conn, false);
  if (!app) nothing_playing();
  std::string transport = transport_of(*app);
  std::optional<Json> status = media_status(conn, transport);
  if (!status || status->empty()) nothing_playing();
  const Json* session = json_member(*status, "mediaSessionId");
  if (!session || session->is_null()) nothing_playing();
  // seek asks for this and control_action does not, so stop, pause and play still reach a session
  // whose player is IDLE.
  if (must_play && state_word(status) == "STOPPED") nothing_playing();
  return {*session, transport};
}

void CastDevice::seek(double position) {
  // Held across both the lookup and the command, so no other operation on this object can load a
  // new video in between and leave the session id stale.
  std::lock_guard<std::recursive_mutex> lock(lock_);
  CastConn& conn = live_connection();
  auto [session, transport] = current_session(conn, true);
  CastMessage answer =
      conn.request(NS_MEDIA, cast_seek_payload(session, position), transport, timings_.request);
  expect_answer(answer, "MEDIA_STATUS", "seek");
}

// Volume belongs to the receiver as a whole, so no application or session is looked up and the
// call works with nothing loaded.
void CastDevice::set_volume(double level) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  CastConn& conn = live_connection();
  CastMessage answer =
      conn.request(NS_RECV, cast_set_volume_payload(level), CAST_RECEIVER_ID, timings_.request);
  expect_answer(answer, "RECEIVER_STATUS", "volume change");
}

// Returns once the device reports PLAYING for this LOAD, not when the LOAD has been sent. The size
// argument is not used.
void CastDevice::play_url(const std::string& url, const std::string& title,
                          std::optional<long long>) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  CastConn& conn = live_connection();
  std::optional<Json> app = running_app(conn, true);
  std::string transport = transport_of(*app);
  conn.attach(transport);

  // Drawn by hand instead of through request(), because one LOAD can bring several messages and
  // the follower needs the id to recognise them.
  const std::int64_t load_id = conn.next_id();
  Json load{{"type", "LOAD"},
            {"requestId", load_id},
            {"autoplay", true},
            {"currentTime", 0},
            {"media",
             {{"contentId", url},
              {"contentType", "video/mp4"},
              {"streamType", "BUFFERED"},
              {"metadata", {{"metadataType", 0}, {"title", title}}}}}};
  conn.send(NS_MEDIA, load, transport);

  // A receiver keeps talking about other media: the session a new LOAD
  // replaces ends IDLE/INTERRUPTED, and statuses broadcast earlier may still
  // be queued. Only the answer to this LOAD and the sessions it names count.
  LoadFollower follower(load_id);
  // The deadline only shortens each wait; while this LOAD's statuses keep
  // coming the loop goes on until one of them ends it.
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(timings_.play));
  for (;;) {
    double left = seconds_until(deadline);
    // Every media message is accepted, so those about other sessions are taken off the queue as
    // well. Past the deadline each wait still lasts min_wait, which gives messages already queued
    // a chance to be judged.
    CastMessage msg = conn.wait([](const CastMessage& m) { return m.ns == NS_MEDIA; },
                                std::max(left, timings_.min_wait));
    std::optional<Json> status = follower.status_of(msg);
    if (!status) {
      // Someone else's status does not keep the loop alive past the deadline.
      if (left <= 0)
        throw CodedError("Cast device did not answer in time", ErrorCode::device_unreachable);
      continue;
    }
    // Our answer without a usable entry says nothing about the player, so the loop waits for the
    // next status.
    if (status->empty()) continue;
    const Json* player = json_member(*status, "playerState");
    if (text_is(player, "PLAYING")) return;
    // IDLE alone is no failure: without one of the reasons below the loop goes on, as it does for
    // BUFFERING.
    if (text_is(player, "IDLE")) {
      const Json* reason = json_member(*status, "idleReason");
      for (const char* failed : {"ERROR", "INTERRUPTED", "CANCELLED"}) {
        if (text_is(reason, failed)) {
          throw CodedError(std::string("Cast device could not play the video (") + failed + ")",
                           ErrorCode::playback_failed);
        }
      }
    }
  }
}

void CastDevice::control_action(const std::string& action) {
  static const std::map<std::string, std::string> commands = {
      {"stop", "STOP"}, {"pause", "PAUSE"}, {"play", "PLAY"}};
  auto command = commands.find(action);
  // Checked before the lock and the channel, so an unknown action fails at once without waiting
  // for the device.
  if (command == commands.end())
    throw CodedError("unknown action " + action, ErrorCode::bad_request);

  std::lock_guard<std::recursive_mutex> lock(lock_);
  CastConn& conn = live_connection();
  auto [session, transport] = current_session(conn, false);
  conn.request(NS_MEDIA, Json{{"type", command->second}, {"mediaSessionId", session}}, transport,
               timings_.request);
}

// Opens no channel, so an unreachable device is noticed only at its first operation; a malformed
// location throws here.
std::shared_ptr<Device> make_cast_device(const std::string& location,
                                         const std::optional<std::string>& name,
                                         const std::optional<std::string>& model) {
  return std::make_shared<CastDevice>(location, name, model);
}

}  // namespace lumeway
