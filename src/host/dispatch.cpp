/*
 * Carries one parsed request through to its reply. The worker calls `handle`, which picks the
 * answer by message type and reports failure by throwing; the worker turns the exception into an
 * error reply, adds the request's id and sends the result. Types that need no chosen device are
 * answered first, and the others act on the one `pick_tv` returns.
 */
#include "host/dispatch.h"

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

#include <typeinfo>

#include "base/coded_error.h"
#include "base/log.h"
#include "base/version.h"
#include "devices/registry.h"
#include "host/channel.h"
#include "host/play_flow.h"
#include "host/playback_members.h"
#include "store/diagnostics.h"
#include "store/report_sync_process.h"
#include "store/reports.h"
#include "store/state.h"
#include "store/update_check.h"

namespace lumeway {
namespace {

// Gives the short class name for the log. `typeid` on a reference to a polymorphic class yields
// the type actually thrown, not `std::exception`.
std::string type_name(const std::exception& e) {
  // Logs have always named the coded error "TvError"; searches through
  // people's logs rely on the word.
  if (typeid(e) == typeid(CodedError)) return "TvError";
  const char* mangled = typeid(e).name();
#if defined(__GNUG__)
  int status = 0;
  // `__cxa_demangle` returns a buffer from malloc, so it must be released with `std::free` and not
  // `delete`.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
#else
  std::string name = mangled;
#endif
  // Keeps what follows the last "::", so "std::runtime_error" becomes "runtime_error".
  if (auto pos = name.rfind("::"); pos != std::string::npos) name = name.substr(pos + 2);
  return name;
}

std::string type_text(const Json& type) {
  if (type.is_string()) return type.get<std::string>();
  if (type.is_null()) return "None";
  return to_json_text(type);
}

Json serve_settings(const Json& msg, Host& host) {
  Store& store = host.store();
  if (msg.contains("reports")) {
    // Read before the new consent is stored, or the change from off to on could not be seen. Only
    // that change starts a sync; repeating "on" does not. A missing value counts as off.
    bool was_on = get_state(store)["consent"].value("reports", Json()) == Json(true);
    set_reports_consent(store, msg["reports"]);
    if (!was_on && json_is_truthy(msg["reports"])) {
      start_report_sync_soon(host.helper_program());
    }
  }
  // The state is read again so that the reply reports what the store holds, not what the request
  // asked for.
  Json state = get_state(store);
  Json reply = {{"ok", true}};
  reply["reports"] = json_member_or_null(json_member_or_null(state, "consent"), "reports");
  return reply;
}

}  // namespace

Json handle(const Json& msg, Host& host) {
  DeviceRegistry& registry = host.registry();
  const Json& type = json_member_or_null(msg, "type");
  if (type == "ping") {
    return Json{{"ok", true}, {"protocol", PROTOCOL_VERSION}, {"app", APP_VERSION}};
  }
  if (type == "update") return update_info(host.store());
  if (type == "devices") {
    return Json{{"ok", true}, {"devices", registry.list_devices()}};
  }
  if (type == "settings") return serve_settings(msg, host);
  if (type == "diagnostics") {
    return Json{{"ok", true}, {"text", diagnostics_text(host.store(), registry.cached_devices())}};
  }

  // An unknown type also passes through here, so a failure to pick a device is reported ahead of
  // the unknown type.
  std::shared_ptr<Device> tv = registry.pick_tv(json_member_or_null(msg, "location"));

  if (type == "status") return status_reply(*tv, tv->playback_status());
  if (type == "control") {
    const Json& action = json_member_or_null(msg, "action");
    // An absent action and a null one look the same in `action`, so the message itself is asked.
    // Absent throws; null goes on to `control_action` as "None".
    if (!msg.contains("action")) throw MissingMember("action");
    if (action == "seek") {
      tv->seek(seek_position(msg));
    } else if (action == "volume") {
      tv->set_volume(volume_level(msg));
    } else {
      tv->control_action(action.is_string() ? action.get<std::string>() : type_text(action));
    }
    return Json{{"ok", true}};
  }
  if (type == "cast") return play_request(msg, *tv, host.play_deps());
  throw CodedError("unknown message type " + type_text(type), ErrorCode::bad_request);
}

Json error_reply(const std::exception& failure) {
  Json reply = {{"ok", false}, {"error", failure.what()}, {"code", nullptr}};
  if (const auto* coded = dynamic_cast<const CodedError*>(&failure)) {
    // The code stays null unless the failure is a `CodedError` that carries one.
    if (coded->code()) reply["code"] = error_code_text(*coded->code());
    const Json& report = coded->report();
    if (!report.is_null() && !report.empty()) reply["report"] = report;
  }
  return reply;
}

void worker(Json msg, Host& host) {
  if (!msg.is_object()) {
    log("ignoring a message that is not an object");
    return;
  }
  Json reply;
  try {
    reply = handle(msg, host);
  } catch (const std::exception& failure) {
    log("error:", type_name(failure) + "(" + to_json_text(Json(failure.what())) + ")");
    reply = error_reply(failure);
  } catch (...) {
    log("error:", "unknown failure");
    reply = Json{{"ok", false}, {"error", "unknown failure"}, {"code", nullptr}};
  }
  auto id = msg.find("id");
  // The id can be moved out because `handle` has finished with the message. A request without an
  // id gets a null one.
  reply["id"] = id == msg.end() ? Json() : std::move(*id);
  // A failed send is only logged, since the output that would carry an error reply is the one that
  // failed.
  try {
    send(reply);
  } catch (const std::exception& e) {
    log("could not send a reply:", e);
  }
}

}  // namespace lumeway
