// Drives the SSDP search and one DLNA renderer from the command line, so
// that lab tests can run them inside a network namespace.
//
//   dlna_probe find <seconds>                 one description address a line
//   dlna_probe describe <location>            the device's attributes as JSON
//   dlna_probe state <location>               the transport-state word
//   dlna_probe play <location> <url> [title]  returns once the renderer plays
//   dlna_probe control <location> <action>
//
// Failures: exit status 1 and {"error": ..., "code": ...} on standard output.
#include <iostream>
#include <string>
#include <vector>

#include "base/coded_error.h"
#include "devices/ssdp_search.h"
#include "net/udp_socket.h"
#include "renderers/dlna_renderer.h"
#include "util/json.h"

namespace {

int usage() {
  std::cerr << "usage: dlna_probe find SECONDS | describe LOC | state LOC | "
               "play LOC URL [TITLE] | control LOC ACTION\n";
  return 2;
}

void fail(const std::string& message, const lumeway::Json& code) {
  lumeway::Json out = lumeway::Json::object();
  out["error"] = message;
  out["code"] = code;
  std::cout << lumeway::to_json_text(out) << "\n";
}

int run(const std::vector<std::string>& args) {
  const std::string& command = args[0];
  if (command == "find" && args.size() == 2) {
    for (const auto& location : lumeway::ssdp_find(std::stod(args[1]))) {
      std::cout << location << "\n";
    }
    return 0;
  }
  if (args.size() < 2) return usage();
  if (command == "describe" && args.size() == 2) {
    lumeway::DlnaRenderer tv(args[1]);
    lumeway::Json out = lumeway::Json::object();
    out["kind"] = tv.kind_word();
    out["location"] = tv.location();
    out["name"] = tv.name();
    out["host"] = tv.host();
    out["manufacturer"] = tv.manufacturer();
    out["model_name"] = tv.model_name();
    out["control"] = tv.control();
    std::cout << lumeway::to_json_text(out) << "\n";
    return 0;
  }
  if (command == "state" && args.size() == 2) {
    std::cout << lumeway::DlnaRenderer(args[1]).state() << "\n";
    return 0;
  }
  if (command == "play" && (args.size() == 3 || args.size() == 4)) {
    lumeway::DlnaRenderer tv(args[1]);
    if (args.size() == 4) {
      tv.play_url(args[2], args[3]);
    } else {
      tv.play_url(args[2]);
    }
    return 0;
  }
  if (command == "control" && args.size() == 3) {
    lumeway::DlnaRenderer(args[1]).control_action(args[2]);
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  try {
    lumeway::SocketLibrary sockets;
    return run(args);
  } catch (const lumeway::CodedError& e) {
    fail(e.what(),
         e.code() ? lumeway::Json(lumeway::error_code_text(*e.code())) : lumeway::Json(nullptr));
  } catch (const std::exception& e) {
    fail(e.what(), nullptr);
  }
  return 1;
}
