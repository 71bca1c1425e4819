// lumeway-host: the native-messaging host the browser starts.
//
// On POSIX systems the process forks before any thread exists. The child
// does all the work in a session of its own, so that the browser's kill of
// its child (2 s after the channel closes) cannot end a proxied playback that
// a TV is still fetching. The parent holds no copy of the channel and ends
// with the child's status, so the browser sees the host end as soon as the
// work is done.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "host/ca_file.h"
#include "host/main_loop.h"

namespace {

[[noreturn]] void finish(int status) {
  std::fflush(stderr);
  // Worker threads may still run; end without static destruction.
  std::_Exit(status);
}

#ifndef _WIN32
[[noreturn]] void wait_for_child(pid_t child) {
  ::close(0);
  ::close(1);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) finish(1);
  }
  if (WIFEXITED(status)) finish(WEXITSTATUS(status));
  finish(128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
}
#endif

}  // namespace

int main() {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);  // a late reply must not kill the process
  pid_t child = ::fork();
  if (child > 0) wait_for_child(child);
  if (child == 0) ::setsid();
  // fork failed: serve in this process; playback then ends with it.
#endif
  lumeway::choose_ca_file();
  finish(lumeway::run_host());
}
