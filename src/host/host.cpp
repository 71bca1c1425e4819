/*
 * Builds the object that owns the store, the device registry, the proxy and the workers, and
 * connects the play flow to them through callbacks. An unusable data folder is logged and
 * construction goes on. Most callbacks capture `this`, so the host must stay at its address for as
 * long as they can be called.
 */
#include "host/host.h"

#include "base/log.h"
#include "resolver/rendition_choice.h"
#include "store/reports.h"

namespace lumeway {

// Members initialise in declaration order, so `store_` and `helper_program_` must be declared
// before `proxy_`, which reads both.
Host::Host(HostSettings settings)
    : helper_program_(std::move(settings.helper_program)),
      report_sync_(settings.report_sync),
      store_(std::move(settings.store)),
      log_file_([this] { return store_.folder(); }),
      registry_(std::move(settings.devices)),
      proxy_(store_.data_folder(), helper_program_),
      workers_(WORKER_STACK_BYTES) {
  try {
    (void)store_.folder();
  } catch (const std::exception& e) {
    // Every request that needs the folder fails with this text as well.
    log("data folder unusable:", e);
  }
  play_.resolve_video = [this](const std::string& url) { return sites_.resolve(url); };
  play_.pick_rendition = [](const std::vector<Rendition>& renditions, int max_short_side) {
    return pick_rendition(renditions, max_short_side);
  };
  play_.proxy_url_for = [this](const std::string& upstream, const std::string& tv_host) {
    return proxy_.proxy_url_for(upstream, tv_host);
  };
  play_.record_event = [this](const Device& tv, const Rendition& rendition, bool ok,
                              const std::optional<std::string>& error) {
    return record_event(store_, tv, rendition, ok, error);
  };
}

}  // namespace lumeway
