/*
 * Shows a waiting message once a wait reaches 0.3 seconds. shown_ remembers that something was
 * written, so finish, which the destructor also calls, clears a terminal line only when there is
 * one.
 */
#include "cli/progress.h"

namespace lumeway::client {
namespace {

constexpr const char SPINNER[] = {'|', '/', '-', '\\'};
// Quick replies never show a line.
constexpr double SHOW_AFTER_SECONDS = 0.3;

}  // namespace

Progress::Progress(std::ostream& err, std::string text, bool terminal)
    : err_(err), text_(std::move(text)), terminal_(terminal) {}

Progress::~Progress() { finish(); }

void Progress::update(double seconds) {
  if (text_.empty() || seconds < SHOW_AFTER_SECONDS) return;
  if (!terminal_) {
    if (!shown_) err_ << "lumeway-cli: " << text_ << " ..." << std::endl;
    shown_ = true;
    return;
  }
  shown_ = true;
  char spin = SPINNER[frame_++ % 4];
  // Returns to the first column and erases the line, so a shorter text leaves no remains.
  err_ << "\r\033[K" << spin << ' ' << text_ << " (" << static_cast<int>(seconds) << " s)"
       << std::flush;
}

void Progress::finish() {
  if (terminal_ && shown_) err_ << "\r\033[K" << std::flush;
  shown_ = false;
}

}  // namespace lumeway::client
