// A progress line on standard error while the CLI waits for the host.
#pragma once

#include <ostream>
#include <string>

namespace lumeway::client {

class Progress {
 public:
  // On a terminal the line is redrawn in place with a spinner and the
  // seconds waited; elsewhere (a log, a pipe) it is written once.
  Progress(std::ostream& err, std::string text, bool terminal);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void update(double seconds);
  // Removes the line from a terminal; nothing elsewhere.
  void finish();

 private:
  std::ostream& err_;
  std::string text_;
  bool terminal_;
  bool shown_ = false;
  int frame_ = 0;
};

}  // namespace lumeway::client
