// Drives one CastDevice through a list of steps, for the lab tests.
//
// usage: cast_drive <location> <step>...
//   steps: state | play <url> <title> | pause | resume | stop | sleep <seconds>
// Prints one JSON line per step: {"step": ..., "ok": true, "result": ...} or
// {"step": ..., "ok": false, "error": ..., "code": ...}. Exit status 0 when
// every step ran (failed steps included), 2 on bad usage.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/coded_error.h"
#include "renderers/cast_device.h"
#include "util/json.h"

using namespace lumeway;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: cast_drive <location> <step>...\n";
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  CastDevice device(argv[1]);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& step = args[i];
    Json line{{"step", step}};
    try {
      if (step == "state") {
        line["result"] = device.state();
      } else if (step == "play" && i + 2 < args.size()) {
        i += 2;  // taken before the call, which may throw
        device.play_url(args[i - 1], args[i]);
      } else if (step == "pause" || step == "stop") {
        device.control_action(step);
      } else if (step == "resume") {
        device.control_action("play");
      } else if (step == "sleep" && i + 1 < args.size()) {
        std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(args[++i].c_str())));
      } else {
        std::cerr << "unknown step " << step << "\n";
        return 2;
      }
      line["ok"] = true;
    } catch (const CodedError& e) {
      line["ok"] = false;
      line["error"] = e.what();
      line["code"] = e.code() ? Json(error_code_text(*e.code())) : Json();
    } catch (const std::exception& e) {
      line["ok"] = false;
      line["error"] = e.what();
      line["code"] = nullptr;
    }
    std::cout << to_json_text(line) << std::endl;
  }
  return 0;
}
