#include "store/state.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "base/log.h"
#include "util/file_io.h"
#include "util/system_random.h"

namespace lumeway {
namespace {

namespace fs = std::filesystem;

// One state operation, however deeply nested on this thread: holds the
// store's state lock, and at the outermost level a lock on the data
// folder, so two host processes never write "state.tmp" at once or lose
// each other's change.
class StateScope {
 public:
  explicit StateScope(Store& store) : guard_(store.state_guard()), hold_(guard_.lock) {
    if (guard_.depth++ == 0) {
      try {
        guard_.folder = open_folder_lock(store.folder());
      } catch (const std::exception&) {
        // No folder to lock; the save will report the real failure.
      }
      if (guard_.folder) guard_.flock.emplace(guard_.folder.get());
    }
  }
  ~StateScope() {
    if (--guard_.depth == 0) {
      guard_.flock.reset();
      guard_.folder = UniqueFd();
    }
  }
  StateScope(const StateScope&) = delete;
  StateScope& operator=(const StateScope&) = delete;

 private:
  Store::StateGuard& guard_;
  std::lock_guard<std::recursive_mutex> hold_;
};

}  // namespace

std::string format_uuid4(std::array<unsigned char, 16> bytes) {
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0f];
  }
  return out;
}

std::string random_uuid4() {
  std::array<unsigned char, 16> bytes{};
  system_random_bytes(bytes.data(), bytes.size());
  return format_uuid4(bytes);
}

Json state_from_text(std::string_view text) {
  Json parsed = parse_json_or_discarded(text);
  if (parsed.is_object()) return parsed;
  return Json::object();
}

bool complete_state(Json& state, std::int64_t now) {
  if (!state.is_object()) state = Json::object();
  bool created = false;
  if (!state.contains("install_id")) {
    state["install_id"] = random_uuid4();
    state["created"] = now;
    created = true;
  }
  auto consent = state.find("consent");
  if (consent == state.end() || !consent->is_object()) {
    state["consent"] = Json{{"reports", nullptr}};
  }
  return created;
}

void save_state(Store& store, const Json& state) {
  StateScope scope(store);
  fs::path dir = store.folder();
  replace_file_atomically(dir / STATE_TMP_NAME, dir / STATE_FILE_NAME, to_json_text(state),
                          STATE_FILE_MODE);
}

Json get_state(Store& store) {
  StateScope scope(store);
  Json state = Json::object();
  // A file that exists but cannot be read (no permission, an I/O error, no
  // descriptor left) fails the operation: taking it for a missing one would
  // replace the installation's identity and the user's answers.
  if (auto text = read_file_if_present(store.folder() / STATE_FILE_NAME)) {
    Json parsed = parse_json_or_discarded(*text);
    if (parsed.is_object()) {
      state = std::move(parsed);
    } else if (!parsed.is_discarded()) {
      // Valid JSON of another kind holds nothing we could keep.
      log("state.json is not a JSON object, starting afresh");
    }
  }
  if (complete_state(state, store.now())) save_state(store, state);
  return state;
}

Json update_state(Store& store, const std::function<void(Json&)>& change) {
  StateScope scope(store);
  Json state = get_state(store);
  change(state);
  save_state(store, state);
  return state;
}

}  // namespace lumeway
