/*
 * Serves HTTP on a loopback socket from one background thread and keeps a copy of the requests it
 * parsed. The constructor binds, learns its port and starts the thread; serve accepts connections
 * one after another, and serve_connection parses a request, records it and then sends what the
 * handler returns. The record is guarded by lock_, as tests read it while the thread runs. The
 * scripted handler answers from a shared script that a test can change between requests.
 */
#include "dlna_fake_renderer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace lumeway::testing {
namespace {

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 127 may have, hence the
  // cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Reads until `data` holds `want` bytes or the peer is quiet for 5 s.
bool read_more(int fd, std::string& data) {
  pollfd p{fd, POLLIN, 0};
  // One call makes one read, so callers loop until they have enough. A timeout, a poll error, a
  // closed peer and a failed recv all end in false.
  if (::poll(&p, 1, 5000) <= 0) return false;
  char buffer[8192];
  ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  data.append(buffer, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return "";
}

bool RecordedRequest::has_header(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return lower(h.first) == lower(name); });
}

std::string RecordedRequest::soap_action() const {
  std::string value = header("SOAPACTION");
  std::size_t hash = value.find('#');
  if (hash == std::string::npos) return "";
  std::string action = value.substr(hash + 1);
  // The header value is quoted as a whole, so the part after the hash still ends in a quote: Play"
  // becomes Play.
  if (!action.empty() && action.back() == '"') action.pop_back();
  return action;
}

FakeRenderer::FakeRenderer(Handler handler) : handler_(std::move(handler)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  // Zeroed, so the port is 0 and the system picks a free one; getsockname below tells which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // close may overwrite errno, so it is saved first. The destructor does not run for a
    // constructor that throws, which is why the listener is closed here.
    int error = errno;
    ::close(listener_);
    throw std::system_error(error, std::generic_category(), "bind/listen");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, since serve needs the listener, and a throw after this point would destroy a
  // thread that is still joinable and end the program.
  thread_ = std::thread([this] { serve(); });
}

FakeRenderer::~FakeRenderer() {
  stopping_ = true;
  // Joined before the listener closes, because the thread still polls it. An idle thread sees the
  // flag within about 20 ms; a connection in progress is finished first.
  thread_.join();
  ::close(listener_);
}

std::string FakeRenderer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<RecordedRequest> FakeRenderer::requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

std::vector<std::string> FakeRenderer::actions() const {
  std::vector<std::string> names;
  // requests() returns a copy made under the lock, so this loop runs without it. Holding lock_
  // here around that call would lock a plain mutex twice.
  for (const auto& r : requests()) {
    if (r.method == "POST") names.push_back(r.soap_action());
  }
  return names;
}

void FakeRenderer::serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The short timeout bounds how long an idle thread can miss stopping_.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_connection(fd);
    ::close(fd);
  }
}

void FakeRenderer::serve_connection(int fd) {
  std::string data;
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > 65536 || !read_more(fd, data)) return;
  }
  RecordedRequest request;
  std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  // For GET /dev/desc.xml HTTP/1.1 the spaces are at 3 and 17, which leaves the 13 characters
  // between them as the target.
  std::size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
  request.method = request_line.substr(0, sp1);
  request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    // The head was cut before the blank line, so its last field has no line end of its own.
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    pos = next + 2;
  }
  std::size_t length = 0;
  if (request.has_header("Content-Length")) length = std::stoul(request.header("Content-Length"));
  // A read can run past the head, so the body starts with the bytes already there.
  std::string body = data.substr(head_end + 4);
  while (body.size() < length) {
    if (!read_more(fd, body)) return;
  }
  request.body = body.substr(0, length);
  {
    // Recorded before the answer goes out, so a client that has its answer finds the request in
    // requests(). The lock ends before the handler is called.
    std::lock_guard<std::mutex> guard(lock_);
    requests_.push_back(request);
  }
  CannedResponse response = handler_(request);
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) +
                    "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " +
                    std::to_string(response.body.size()) + "\r\nConnection: close\r\n";
  if (!response.location.empty()) out += "Location: " + response.location + "\r\n";
  out += "\r\n" + response.body;
  std::size_t sent = 0;
  // send may take just part of the data. MSG_NOSIGNAL turns a closed peer into an error return
  // instead of SIGPIPE.
  while (sent < out.size()) {
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string simple_description(const std::string& control_url) {
  return "<?xml version=\"1.0\"?>\n"
         "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
         "<device>\n"
         "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>\n"
         "<friendlyName>Fake TV</friendlyName>\n"
         "<manufacturer>Lab</manufacturer>\n"
         "<modelName>Fake 1</modelName>\n"
         "<serviceList><service>\n"
         "<serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>\n"
         "<controlURL>" +
         control_url +
         "</controlURL>\n"
         "</service></serviceList>\n"
         "</device>\n"
         "</root>\n";
}

std::string transport_info_answer(const std::string& state) {
  return "<?xml version=\"1.0\"?>\n"
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
         "<s:Body><u:GetTransportInfoResponse "
         "xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">\n"
         "<CurrentTransportState>" +
         state +
         "</CurrentTransportState>\n"
         "<CurrentTransportStatus>OK</CurrentTransportStatus>\n"
         "<CurrentSpeed>1</CurrentSpeed>\n"
         "</u:GetTransportInfoResponse></s:Body></s:Envelope>\n";
}

FakeRenderer::Handler scripted_handler(std::shared_ptr<ScriptedRenderer> script) {
  // The lambda shares ownership of the script and reads it anew for each request.
  return [script](const RecordedRequest& request) -> CannedResponse {
    if (request.method == "GET") {
      if (request.target != "/dev/desc.xml") return {404, "not here"};
      return {200, script->description.empty() ? simple_description() : script->description};
    }
    std::string action = request.soap_action();
    // Tested before the normal answers, so GetTransportInfo can be made to fail too.
    if (action == script->fail_action) {
      return {500,
              "<s:Envelope><s:Body><s:Fault><detail><UPnPError>"
              "<errorCode>" +
                  script->fail_code + "</errorCode><errorDescription>" + script->fail_description +
                  "</errorDescription>"
                  "</UPnPError></detail></s:Fault></s:Body></s:Envelope>"};
    }
    if (action == "GetTransportInfo") return {200, transport_info_answer(script->state())};
    return {200, "<s:Envelope><s:Body><u:" + action + "Response/></s:Body></s:Envelope>"};
  };
}

}  // namespace lumeway::testing
