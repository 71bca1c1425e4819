#include "store/state.h"

#include <fcntl.h>
#include <openssl/rand.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "base/log.h"
#include "util/data_dir.h"
#include "util/file_io.h"

namespace lumeway {
namespace {

namespace fs = std::filesystem;

std::recursive_mutex state_lock;

// One state operation, however deeply nested on this thread: holds
// `state_lock`, and at the outermost level an flock on the data folder, so
// two host processes never write "state.tmp" at once or lose each other's
// change. The depth and the folder descriptor are guarded by `state_lock`.
class StateScope {
 public:
  StateScope() : guard_(state_lock) {
    if (depth_++ == 0) {
      try {
        folder_ = UniqueFd(::open(user_data_folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      } catch (const std::exception&) {
        // No folder to lock; the save will report the real failure.
      }
      if (folder_) flock_.emplace(folder_.get());
    }
  }
  ~StateScope() {
    if (--depth_ == 0) {
      flock_.reset();
      folder_ = UniqueFd();
    }
  }
  StateScope(const StateScope&) = delete;
  StateScope& operator=(const StateScope&) = delete;

 private:
  std::lock_guard<std::recursive_mutex> guard_;
  static inline int depth_ = 0;
  static inline UniqueFd folder_;
  static inline std::optional<FlockGuard> flock_;
};

}  // namespace

std::int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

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
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no random bytes for the installation id");
  }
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

void save_state(const Json& state) {
  StateScope scope;
  fs::path dir = user_data_folder();
  replace_file_atomically(dir / STATE_TMP_NAME, dir / STATE_FILE_NAME, to_json_text(state),
                          STATE_FILE_MODE);
}

Json get_state() {
  StateScope scope;
  Json state = Json::object();
  if (auto text = read_whole_file(user_data_folder() / STATE_FILE_NAME)) {
    Json parsed = parse_json_or_discarded(*text);
    if (parsed.is_object()) {
      state = std::move(parsed);
    } else if (!parsed.is_discarded()) {
      // Valid JSON of another kind holds nothing we could keep.
      log("state.json is not a JSON object, starting afresh");
    }
  }
  if (complete_state(state, now_seconds())) save_state(state);
  return state;
}

Json update_state(const std::function<void(Json&)>& change) {
  StateScope scope;
  Json state = get_state();
  change(state);
  save_state(state);
  return state;
}

}  // namespace lumeway
