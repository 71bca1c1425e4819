#include "proxy/proxy_client.h"

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/coded_error.h"
#include "base/log.h"
#include "net/local_channel.h"
#include "proxy/lan_proxy.h"
#include "proxy/proxy_process.h"
#include "util/data_dir.h"
#include "util/file_io.h"
#include "util/process_spawn.h"

namespace lumeway {
namespace {

ProxyAddress answer_or_throw(const ControlAnswer& answer) {
  if (answer.ok) return ProxyAddress(answer.url, answer.size);
  if (answer.code) throw CodedError(answer.error, error_code_named(*answer.code));
  throw std::runtime_error(answer.error);
}

Deadline after_seconds(std::chrono::steady_clock::time_point start, double seconds) {
  return start + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
}

// True when the proxy answers an empty request (which it refuses at once,
// whatever else it is doing) within the control time-out.
bool answers_probe(const std::filesystem::path& dir) {
  try {
    UniqueFd fd = connect_local(dir / PROXY_SOCKET_NAME);
    Deadline deadline = after_seconds(std::chrono::steady_clock::now(), CONTROL_TIMEOUT_SECONDS);
    write_all(fd.get(), "{}\n", deadline);
    (void)parse_control_answer(read_line(fd.get(), MAX_CONTROL_BYTES, deadline));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

ProxyExchange ask_at(const std::filesystem::path& dir, const ControlRequest& request) {
  ProxyExchange result;
  UniqueFd fd;
  try {
    fd = connect_local(dir / PROXY_SOCKET_NAME);
  } catch (const std::exception& e) {
    result.why = e.what();
    return result;  // nobody
  }
  const auto start = std::chrono::steady_clock::now();
  Deadline deadline = after_seconds(start, CONTROL_TIMEOUT_SECONDS);
  try {
    write_all(fd.get(), control_request_line(request), deadline);
    std::string line;
    try {
      line = read_line(fd.get(), MAX_CONTROL_BYTES, deadline);
    } catch (const NoAnswerInTime&) {
      if (!answers_probe(dir)) throw;
      // Alive and busy with this request: its answer is worth waiting for.
      try {
        line = read_line(fd.get(), MAX_CONTROL_BYTES,
                         after_seconds(start, CONTROL_SLOW_ANSWER_SECONDS));
      } catch (const PeerClosed&) {
        throw;
      } catch (const std::system_error&) {
        throw;
      } catch (const std::exception& e) {
        result.why = e.what();
        result.outcome = ProxyExchange::Outcome::slow;
        return result;
      }
    }
    result.answer = parse_control_answer(line);
    result.outcome = ProxyExchange::Outcome::answered;
  } catch (const PeerClosed& e) {
    result.why = e.what();  // it ended meanwhile
  } catch (const std::system_error& e) {
    result.why = e.what();  // reset: the process went away
  } catch (const std::exception& e) {
    result.why = e.what();  // no answer in time, or not one of ours: stuck
    result.outcome = ProxyExchange::Outcome::silent;
  }
  return result;
}

void end_silent_at(const std::filesystem::path& dir, const std::string& helper_program) {
  std::filesystem::path lock = dir / PROXY_LOCK_NAME;
  {
    UniqueFd free = try_lock_exclusive(lock);
    if (free) return;  // its holder is gone already
  }
  std::optional<std::string> text = read_whole_file(lock);
  long pid = 0;
  try {
    pid = text ? std::stol(*text) : 0;
  } catch (const std::exception&) {
  }
  // The file may be stale, or written by someone else: only our own proxy
  // process is ended.
  if (!is_own_helper_process(pid, helper_program, PROXY_PROCESS_ARG)) {
    log("the LAN proxy does not answer; its lock names no proxy of ours:", pid);
    return;
  }
  log("the LAN proxy does not answer, ending process", pid);
  kill_process(pid);
  // The lock goes with the process; wait for it so the new one can take it.
  for (int i = 0; i < 50; ++i) {
    if (try_lock_exclusive(lock)) return;
    std::this_thread::sleep_for(PROXY_START_POLL);
  }
}

}  // namespace

ProxyClientSeams process_proxy_seams(const std::filesystem::path& data_folder,
                                     const std::string& helper_program) {
  ProxyClientSeams seams;
  seams.ask = [data_folder](const ControlRequest& request) {
    return ask_at(ensure_data_folder(data_folder), request);
  };
  seams.start_proxy = [helper_program] {
    if (helper_program.empty()) throw std::runtime_error("no program to start the LAN proxy from");
    spawn_detached(helper_program, {PROXY_PROCESS_ARG});
  };
  seams.end_silent_proxy = [data_folder, helper_program] {
    end_silent_at(ensure_data_folder(data_folder), helper_program);
  };
  seams.pause = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
  return seams;
}

ProxyAddress request_proxy_url(const std::string& upstream, const std::string& tv_host,
                               const ProxyClientSeams& seams) {
  require_web_address(upstream);
  ControlRequest request{upstream, tv_host};
  ProxyExchange exchange = seams.ask(request);
  if (exchange.outcome == ProxyExchange::Outcome::answered) return answer_or_throw(exchange.answer);
  if (exchange.outcome == ProxyExchange::Outcome::slow) {
    log("the LAN proxy is slow to answer:", exchange.why);
    throw CodedError("the LAN proxy did not answer in time", ErrorCode::playback_failed);
  }
  if (exchange.outcome == ProxyExchange::Outcome::silent) {
    log("the LAN proxy does not answer:", exchange.why);
    seams.end_silent_proxy();
  }
  try {
    seams.start_proxy();
  } catch (const std::exception& e) {
    log("cannot start the LAN proxy:", e);
    throw CodedError("cannot start the LAN proxy", ErrorCode::playback_failed);
  }
  for (auto waited = std::chrono::milliseconds(0); waited < PROXY_START_WAIT;
       waited += PROXY_START_POLL) {
    seams.pause(PROXY_START_POLL);
    exchange = seams.ask(request);
    if (exchange.outcome == ProxyExchange::Outcome::answered) {
      return answer_or_throw(exchange.answer);
    }
    if (exchange.outcome == ProxyExchange::Outcome::silent ||
        exchange.outcome == ProxyExchange::Outcome::slow) {
      break;
    }
  }
  log("the LAN proxy did not start:", exchange.why);
  throw CodedError("the LAN proxy did not start", ErrorCode::playback_failed);
}

ProxyClient::ProxyClient(const std::filesystem::path& data_folder,
                         const std::string& helper_program)
    : seams_(process_proxy_seams(data_folder, helper_program)) {}

ProxyAddress ProxyClient::proxy_url_for(const std::string& upstream,
                                        const std::string& tv_host) const {
  return request_proxy_url(upstream, tv_host, seams_);
}

}  // namespace lumeway
