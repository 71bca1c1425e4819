// What a DLNA TV is told about every video the host hands it, in the fourth
// protocolInfo field of the DIDL-Lite metadata and in the proxy's
// contentFeatures.dlna.org answer header; both must say the same.
#pragma once

#include <string_view>

namespace lumeway {

// Byte seeks only (OP=01: no time seeks), not converted (CI=0); streaming,
// background and stalling transfers and DLNA 1.5 (FLAGS). No DLNA.ORG_PN:
// a TV refuses a profile name missing from its sink list, and a name that
// does not match the video misleads it.
inline constexpr std::string_view DLNA_VIDEO_FEATURES =
    "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";

}  // namespace lumeway
