#include "proxy/proxy_process.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/coded_error.h"
#include "base/log.h"
#include "net/local_channel.h"
#include "net/udp_socket.h"
#include "proxy/proxy_control.h"
#include "util/data_dir.h"
#include "util/process_spawn.h"
#include "util/thread.h"

namespace lumeway {
namespace {

constexpr auto ACCEPT_WAIT = std::chrono::milliseconds(500);
// Control connections served at once; beyond, the next waits its turn.
constexpr std::size_t MAX_CONTROL_THREADS = 8;

// The threads that serve control connections, each joined once it is done
// (and all of them when this goes).
class ControlThreads {
 public:
  void run(std::function<void()> body) {
    reap(MAX_CONTROL_THREADS - 1);
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      threads_.push_back({Thread([body, done] {
                            body();
                            done->store(true);
                          }),
                          done});
    } catch (const std::system_error&) {
      body();  // no thread to be had: served here, the others wait
    }
  }

 private:
  struct Running {
    Thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Joins finished threads, and waits for the oldest while more than
  // `keep` run.
  void reap(std::size_t keep) {
    std::erase_if(threads_, [](Running& r) {
      if (!r.done->load()) return false;
      r.thread.join();
      return true;
    });
    while (threads_.size() > keep) {
      threads_.front().thread.join();
      threads_.erase(threads_.begin());
    }
  }

  std::vector<Running> threads_;
};

Deadline control_deadline() {
  // Multiplied before the cast, so a fraction of a second survives: 0.5 would give 500 ms, not 0.
  return std::chrono::steady_clock::now() +
         std::chrono::milliseconds(static_cast<int>(CONTROL_TIMEOUT_SECONDS * 1000));
}

ControlAnswer answer_for(const ControlRequest& request, LanProxy& proxy) {
  ControlAnswer answer;
  try {
    answer.url = proxy.url_for(request.upstream, request.tv_host);
    answer.size = proxy.known_length(request.upstream);
    answer.ok = true;
    proxy.note_progress();  // a device is about to ask
  } catch (const CodedError& e) {
    answer.error = e.what();
    if (e.code()) answer.code = error_code_text(*e.code());
  } catch (const std::exception& e) {
    answer.error = e.what();
  }
  return answer;
}

}  // namespace

std::optional<ProxyEndpoint> claim_proxy_endpoint(const std::filesystem::path& dir) {
  ProxyEndpoint endpoint;
  endpoint.lock = try_lock_exclusive(dir / PROXY_LOCK_NAME);
  if (!endpoint.lock) return std::nullopt;
  record_lock_owner(endpoint.lock.get());
  endpoint.listener = listen_local(dir / PROXY_SOCKET_NAME);
  return endpoint;
}

std::optional<ProxyEndpoint> claim_proxy_endpoint_when_free(const std::filesystem::path& dir,
                                                            std::chrono::milliseconds wait) {
  constexpr auto POLL = std::chrono::milliseconds(20);
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Tried before the clock is looked at, so even a zero `wait` makes one attempt.
    std::optional<ProxyEndpoint> endpoint = claim_proxy_endpoint(dir);
    if (endpoint) return endpoint;
    std::error_code ec;
    // A lookup that fails counts as no socket, and the polling goes on until the time is up.
    bool serving = std::filesystem::exists(dir / PROXY_SOCKET_NAME, ec);
    if (serving || std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(POLL);
  }
}

void serve_control_connection(int fd, LanProxy& proxy) noexcept {
  try {
    if (!peer_is_this_user(fd)) {
      log("lan proxy: refused a control connection of another user");
      return;
    }
    // One deadline covers both the read and the write: time spent waiting for the request is no
    // longer there for the answer.
    Deadline deadline = control_deadline();
    ControlAnswer answer;
    // Caught apart from the outer handler, so that a malformed request still gets an answer; a
    // failed write is only logged.
    try {
      answer = answer_for(parse_control_request(read_line(fd, MAX_CONTROL_BYTES, deadline)), proxy);
    } catch (const ControlMessageError& e) {
      answer.error = e.what();
      answer.code = "bad_request";
    }
    write_all(fd, control_answer_line(answer), deadline);
  } catch (const std::exception& e) {
    log("lan proxy: control connection failed:", e);
  }
}

int run_proxy_process(const std::filesystem::path& data_folder, const ProxyProcessTimes& times) {
  std::optional<SocketLibrary> sockets;  // the device servers' sockets
  std::optional<ProxyEndpoint> endpoint;
  std::filesystem::path dir;
  try {
    sockets.emplace();
    // Made for this user alone when missing; never chmod-ed: it may be one
    // the user keeps other things in.
    dir = ensure_data_folder(data_folder);
    endpoint = claim_proxy_endpoint_when_free(
        dir, std::chrono::duration_cast<std::chrono::milliseconds>(CLAIM_WAIT));
  } catch (const std::exception& e) {
    log("lan proxy: cannot start:", e);
    return 1;
  }
  if (!endpoint) return 0;  // another proxy process serves this user
  log("lan proxy: started, pid", current_process_id());

  LanProxyOptions options;
  options.idle_exit_seconds = times.idle_exit;
  options.timeouts = times.timeouts;
  options.thread_idle_seconds = times.thread_idle;
  options.start_time = wall_clock_seconds();
  LanProxy proxy(options);
  // Control connections in progress: the process never ends between a
  // registration and its answer. Each is served on a thread of its own, so
  // that one whose device name resolves slowly keeps no other host waiting.
  std::mutex serving;
  int in_flight = 0;  // guarded by `serving`
  std::atomic<bool> ending{false};
  Thread control([&] {
    ControlThreads threads;
    while (!ending.load()) {
      UniqueFd fd;
      try {
        fd = accept_local(endpoint->listener, ACCEPT_WAIT);
      } catch (const std::exception& e) {
        log("lan proxy: control socket failed:", e);
        std::this_thread::sleep_for(ACCEPT_WAIT);
        continue;
      }
      if (!fd) continue;
      {
        std::lock_guard<std::mutex> guard(serving);
        if (ending.load()) return;
        ++in_flight;
      }
      auto serve = [&proxy, &serving, &in_flight,
                    owned = std::make_shared<UniqueFd>(std::move(fd))] {
        serve_control_connection(owned->get(), proxy);
        owned->reset();
        std::lock_guard<std::mutex> guard(serving);
        --in_flight;
      };
      threads.run(std::move(serve));
    }
  });
  const auto idle_check = std::chrono::duration<double>(times.idle_check);
  for (;;) {
    std::this_thread::sleep_for(idle_check);
    std::lock_guard<std::mutex> guard(serving);
    if (in_flight > 0 || !proxy.idle()) continue;
    ending = true;
    // Hosts that connect from here on find nobody and start a new proxy.
    remove_local_file(endpoint->listener);
    break;
  }
  log("lan proxy: idle, ending");
  control.join();
  // The proxy goes here: its servers stop and their threads are joined.
  return 0;
}

}  // namespace lumeway
