// Whether a newer version of the host is published.
//
// The update document ({"version": "1.2.3"}) is read at most once a day (once
// an hour after a failed read); the answer is cached as `update` in the state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "store/store.h"
#include "util/json.h"

namespace lumeway {

inline constexpr std::int64_t UPDATE_CHECK_INTERVAL = 86400;  // after a successful read
inline constexpr std::int64_t UPDATE_RETRY_INTERVAL = 3600;   // after a failed one
inline constexpr std::size_t MAX_UPDATE_DOCUMENT_BYTES = 4096;
inline constexpr double UPDATE_FETCH_TIMEOUT = 5;  // seconds

using VersionTuple = std::array<int, 3>;

// The three numbers of "N.N.N" (one to four ASCII digits each), or nullopt
// for anything else, a value that is not a string included.
std::optional<VersionTuple> version_tuple(const Json& text);

// The version that a document's first bytes publish, or nullopt when they
// are not a JSON object with an acceptable `version`.
std::optional<std::string> version_from_document(std::string_view body);

// The published version string, or nullopt on any failure (a scheme other
// than http/https, network, status, time-out, size or parse).
std::optional<std::string> fetch_latest_version(const std::string& url,
                                                double timeout = UPDATE_FETCH_TIMEOUT);

// The "update" reply: {"ok": true, "current", "latest", "available"}.
Json update_info(Store& store);

}  // namespace lumeway
