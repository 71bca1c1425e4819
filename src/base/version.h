#pragma once

namespace lumeway {

// The one place the version is written: CMakeLists.txt reads it from here for
// the build and the Debian package, so keep the form "X.Y.Z" on this line.
inline constexpr const char* APP_VERSION = "1.0.1";
inline constexpr int PROTOCOL_VERSION = 1;
// Sent on every request to a web server, never to devices.
inline constexpr const char* UA = "Mozilla/5.0 (X11; Linux x86_64) lumeway/1.0";

}  // namespace lumeway
