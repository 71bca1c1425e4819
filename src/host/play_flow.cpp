/*
 * Resolves the page and picks a rendition once, before any attempt, so a failure there leaves no
 * event; the direct and proxy attempts then share that choice.
 */
#include "host/play_flow.h"

#include "base/coded_error.h"
#include "base/log.h"

namespace lumeway {

Json play_request(const Json& msg, Device& tv, const PlayDeps& deps) {
  auto url_member = msg.find("url");
  if (url_member == msg.end()) throw MissingMember("url");
  std::string page_url =
      url_member->is_string() ? url_member->get<std::string>() : to_json_text(*url_member);

  ResolvedVideo video = deps.resolve_video(page_url);
  const Rendition chosen = deps.pick_rendition(video.variants, tv.max_short_side());

  bool playing = false;
  if (tv.prefers_direct()) {
    try {
      tv.play_url(chosen.url, video.title);
      playing = true;
    } catch (const CodedError& e) {
      // Only logged, not recorded: if the proxy attempt then succeeds, the single event reports
      // success.
      log("direct playback failed, using the LAN proxy:", e);
    }
  }
  if (!playing) {
    try {
      ProxyAddress proxied = deps.proxy_url_for(chosen.url, tv.host());
      tv.play_url(proxied.url, video.title, proxied.size);
    } catch (CodedError& e) {
      // Caught by non-const reference, so the bare throw passes on the same object with its report
      // attached.
      e.set_report(deps.record_event(tv, chosen, false, std::string(e.what())));
      throw;
    }
  }
  deps.record_event(tv, chosen, true, std::nullopt);
  return Json{{"ok", true}, {"tv", tv.name()}};
}

}  // namespace lumeway
