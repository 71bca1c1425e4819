// The received Cast messages that nobody has taken yet: oldest first, never
// more than a fixed number, so a device that keeps talking cannot grow it.
// Not locked by itself; CastConn guards it with its queue mutex.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "renderers/cast_frame.h"

namespace lumeway {

inline constexpr std::size_t MAX_CAST_QUEUE = 200;

class CastInbox {
 public:
  explicit CastInbox(std::size_t capacity = MAX_CAST_QUEUE) : capacity_(capacity) {}

  // Appends; when full, the oldest messages go so the newest `capacity` remain.
  void push(CastMessage msg) {
    msgs_.push_back(std::move(msg));
    while (msgs_.size() > capacity_) msgs_.pop_front();
  }

  // Removes and returns the oldest message for which pred holds; the others
  // keep their order.
  template <typename Pred>
  std::optional<CastMessage> take_first(const Pred& pred) {
    for (auto it = msgs_.begin(); it != msgs_.end(); ++it) {
      if (pred(*it)) {
        CastMessage found = std::move(*it);
        msgs_.erase(it);
        return found;
      }
    }
    return std::nullopt;
  }

  std::size_t size() const noexcept { return msgs_.size(); }

 private:
  std::size_t capacity_;
  std::deque<CastMessage> msgs_;
};

}  // namespace lumeway
