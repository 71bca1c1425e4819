// "state.json": the installation's small persistent document.
//
// Every call reads the file afresh; nothing is cached between calls. Reads
// and read-change-writes are serialised by the store's re-entrant state lock
// (and, across host processes sharing the data folder, by an advisory lock
// on it).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "store/store.h"
#include "util/json.h"

namespace lumeway {

inline constexpr const char* STATE_FILE_NAME = "state.json";
inline constexpr const char* STATE_TMP_NAME = "state.tmp";
inline constexpr unsigned STATE_FILE_MODE = 0600;

// The current document, created (and saved) when missing or unreadable.
// A failure to save reaches the caller.
Json get_state(Store& store);

// Applies `change` to the current document and saves it; returns the result.
Json update_state(Store& store, const std::function<void(Json&)>& change);

// Writes the document to "state.tmp" (mode 0600) and renames it over
// "state.json". Throws std::system_error; the old file then stays intact.
void save_state(Store& store, const Json& state);

// The document that a "state.json" text stands for: its object, or an empty
// object when the text is not JSON or is JSON but not an object.
Json state_from_text(std::string_view text);

// Adds `install_id`/`created` and `consent` where missing (a `consent` that
// is not an object counts as missing). Returns whether a new id was made.
bool complete_state(Json& state, std::int64_t now);

// A random (version 4) UUID in canonical lower-case form, from OpenSSL's
// cryptographically strong generator. Throws std::runtime_error when the
// generator fails.
std::string random_uuid4();

// The canonical form of 16 bytes with the version 4 and variant bits set.
std::string format_uuid4(std::array<unsigned char, 16> bytes);

}  // namespace lumeway
