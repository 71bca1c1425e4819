// An HTTP server on loopback that plays a DLNA renderer for tests: it records
// every request byte for byte and answers through a handler of the test's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumeway::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header of that name (any letter case), "" if none.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
  // The action after "#" in SOAPACTION, "" when there is none.
  std::string soap_action() const;
};

struct CannedResponse {
  CannedResponse() = default;
  CannedResponse(int status_, std::string body_, std::string location_ = "")
      : status(status_), body(std::move(body_)), location(std::move(location_)) {}

  int status = 200;
  std::string body;
  std::string location;  // sent as a Location header when not empty
};

class FakeRenderer {
 public:
  using Handler = std::function<CannedResponse(const RecordedRequest&)>;

  explicit FakeRenderer(Handler handler);
  ~FakeRenderer();
  FakeRenderer(const FakeRenderer&) = delete;
  FakeRenderer& operator=(const FakeRenderer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // "http://127.0.0.1:<port><path>"
  std::string url(const std::string& path) const;
  std::vector<RecordedRequest> requests() const;
  // The SOAP action of every POST so far, in order.
  std::vector<std::string> actions() const;

 private:
  void serve();
  void serve_connection(int fd);

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

// A renderer with a description at "/dev/desc.xml" whose AVTransport control
// is "/dev/ctl"; GetTransportInfo answers with the word that `state` gives,
// every other action with an empty success unless `fail` names it.
struct ScriptedRenderer {
  std::function<std::string()> state = [] { return std::string("STOPPED"); };
  std::string fail_action;  // answered with a UPnP error fail_code
  std::string fail_code = "501";
  std::string fail_description = "Action Failed";
  std::string description;  // default: a plain one-service description
};

FakeRenderer::Handler scripted_handler(std::shared_ptr<ScriptedRenderer> script);

// A minimal description naming the renderer and its AVTransport service.
std::string simple_description(const std::string& control_url = "/dev/ctl");

// A successful GetTransportInfo answer carrying `state`.
std::string transport_info_answer(const std::string& state);

}  // namespace lumeway::testing
