#include "host/play_flow.h"

#include "host/tv_error.h"
#include "store/log.h"
#include "store/reports.h"
#include "video/lan_proxy.h"
#include "video/resolvers.h"
#include "video/variant_choice.h"

namespace lumeway {

Json play_request(const Json& msg, Device& tv) {
  auto url_member = msg.find("url");
  if (url_member == msg.end()) throw MissingMember("url");
  std::string page_url =
      url_member->is_string() ? url_member->get<std::string>() : to_json_text(*url_member);

  ResolvedVideo video = resolve_video(page_url);
  const Variant chosen = pick_variant(video.variants, tv.max_short_side());

  bool playing = false;
  if (tv.prefers_direct()) {
    try {
      tv.play_url(chosen.url, video.title);
      playing = true;
    } catch (const TvError& e) {
      log("direct playback failed, using the LAN proxy:", e);
    }
  }
  if (!playing) {
    try {
      std::string proxied = proxy_url_for(chosen.url, tv.host());
      tv.play_url(proxied, video.title);
    } catch (TvError& e) {
      e.set_report(record_event(tv, chosen, false, std::string(e.what())));
      throw;
    }
  }
  record_event(tv, chosen, true);
  return Json{{"ok", true}, {"tv", tv.name()}};
}

}  // namespace lumeway
