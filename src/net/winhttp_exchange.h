// One WinHTTP request up to the head of its answer, its body then read in
// pieces: what the HTTP client on Windows (http_client_win.cpp, which
// implements it) and the LAN proxy's upstream relay share. Windows only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/http_client.h"

namespace lumeway {

class WinHttpExchange {
 public:
  // Sends `request` and waits for the answer's head, redirects followed as
  // the request asks, trust as SSL_CERT_FILE says. Throws HttpError.
  explicit WinHttpExchange(const HttpRequest& request);
  ~WinHttpExchange();
  WinHttpExchange(const WinHttpExchange&) = delete;
  WinHttpExchange& operator=(const WinHttpExchange&) = delete;

  long status() const;
  const std::vector<std::pair<std::string, std::string>>& headers() const;
  const std::string& effective_url() const;

  // The next bytes of the body, at most `size`: how many, 0 at its end.
  // Throws HttpError.
  std::size_t read(char* buffer, std::size_t size);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lumeway
