// lumeway-host: the native-messaging host the browser starts.
//
// The browser passes its caller's origin (and on Windows a window handle);
// two private arguments start the same program as one of its helpers, in a
// process of their own that outlives the browser's connection:
//   --lan-proxy    the LAN proxy shared by this user's hosts (proxy_process.h)
//   --report-sync  one upload of the kept reports (report_sync_process.h)
// Each role takes its time limits from the HelperTimes made here: the real
// ones, or for tests those LUMEWAY_TEST_TIMES names (helper_times.h).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/log.h"
#include "host/helper_times.h"
#include "host/host.h"
#include "host/main_loop.h"
#include "host/process_setup.h"
#include "host/real_devices.h"
#include "proxy/proxy_process.h"
#include "store/report_sync_process.h"
#include "util/data_dir.h"
#include "util/process_spawn.h"

namespace {

// The only read of the variable: a test's shorter times, or the real ones.
lumeway::HelperTimes helper_times() {
  const char* text = std::getenv(lumeway::TEST_TIMES_VARIABLE);
  if (!text || !*text) return {};
  lumeway::ParsedTestTimes parsed = lumeway::parse_test_times(text);
  for (const std::string& why : parsed.ignored) {
    lumeway::log(std::string(lumeway::TEST_TIMES_VARIABLE) + ":", why);
  }
  return parsed.times;
}

}  // namespace

int main(int argc, char** argv) {
  lumeway::prepare_host_process();
  std::string_view role = argc == 2 ? std::string_view(argv[1]) : std::string_view();
  if (role == lumeway::PROXY_PROCESS_ARG) {
    std::filesystem::path folder = lumeway::configured_data_folder();
    lumeway::LogFile log_file([&folder] { return lumeway::ensure_data_folder(folder); });
    return lumeway::run_proxy_process(folder, helper_times().proxy);
  }
  if (role == lumeway::REPORT_SYNC_ARG) {
    lumeway::Store store(lumeway::store_config_from_environment());
    lumeway::LogFile log_file([&store] { return store.folder(); });
    return lumeway::run_report_sync_process(store, helper_times().report_sync);
  }
  lumeway::Host host(
      lumeway::HostSettings{lumeway::store_config_from_environment(), lumeway::real_registry_deps(),
                            lumeway::current_executable(), helper_times().report_sync});
  return lumeway::run_host(host);
}
